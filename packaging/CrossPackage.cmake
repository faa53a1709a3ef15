# Read by cpack for a cross-built package: dpkg-shlibdeps then looks for the target's libraries
# in /usr/lib/<triplet> and reads the binary with the target's objdump, instead of this machine's.
set(ENV{DEB_HOST_ARCH} "${CPACK_DEBIAN_PACKAGE_ARCHITECTURE}")
