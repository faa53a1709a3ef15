# Cross-building on a Debian machine for another Debian architecture, with the target's compilers
# (crossbuild-essential-<arch>) and its libraries from the multiarch packages (`<package>:<arch>`,
# in /usr/lib/<triplet>). Included by the toolchain file of each target after it names the target.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_LIBRARY_ARCHITECTURE ${OSTREVAN_TARGET_TRIPLET})
set(CMAKE_C_COMPILER ${OSTREVAN_TARGET_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${OSTREVAN_TARGET_TRIPLET}-g++)

# User-mode qemu runs the target's programs (the tests, test discovery) from here; its loader and
# libraries are found in place through multiarch, and no binfmt registration is needed.
find_program(OSTREVAN_EMULATOR qemu-${OSTREVAN_QEMU_CPU}-static REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${OSTREVAN_EMULATOR})

# Only the target's own libraries. The multiarch folder comes first in every find_library, but
# FindOpenSSL also asks pkg-config, whose default answer is this machine's libssl.so: point
# pkg-config at the target's .pc files and name the OpenSSL libraries outright.
set(target_lib_dir /usr/lib/${OSTREVAN_TARGET_TRIPLET})
set(ENV{PKG_CONFIG_LIBDIR} ${target_lib_dir}/pkgconfig:/usr/share/pkgconfig)
set(OPENSSL_SSL_LIBRARY ${target_lib_dir}/libssl.so CACHE FILEPATH "the target's libssl")
set(OPENSSL_CRYPTO_LIBRARY ${target_lib_dir}/libcrypto.so CACHE FILEPATH "the target's libcrypto")
# The release's one Boost (1.81 on Debian 12, 1.83 on Debian 13).
file(GLOB target_boost_dirs ${target_lib_dir}/cmake/Boost-*)
if(NOT target_boost_dirs)
  message(FATAL_ERROR "No Boost in ${target_lib_dir}/cmake: scripts/install-deps.sh installs it")
endif()
list(SORT target_boost_dirs COMPARE NATURAL ORDER DESCENDING)
list(GET target_boost_dirs 0 target_boost_dir)
set(Boost_DIR ${target_boost_dir} CACHE PATH "the target's Boost")
set(GTest_DIR ${target_lib_dir}/cmake/GTest CACHE PATH "the target's GoogleTest")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)

# The package's Architecture field, and the architecture dpkg-shlibdeps reads the binary for.
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${OSTREVAN_DEB_ARCHITECTURE})
