# 32-bit ARM boards (Raspberry Pi OS 32-bit, Debian armhf): cmake -DCMAKE_TOOLCHAIN_FILE=this file.
set(CMAKE_SYSTEM_PROCESSOR armv7l)
set(OSTREVAN_TARGET_TRIPLET arm-linux-gnueabihf)
set(OSTREVAN_DEB_ARCHITECTURE armhf)
set(OSTREVAN_QEMU_CPU arm)
include(${CMAKE_CURRENT_LIST_DIR}/DebianCross.cmake)

# Debian 12's armhf still has a 32-bit time_t and off_t. Without these, times after January 2038
# overflow, and glibc's readdir fails with EOVERFLOW on file systems that hand out 64-bit
# directory offsets, so the kept-job folder could not be listed after a restart.
set(CMAKE_C_FLAGS_INIT "-D_FILE_OFFSET_BITS=64 -D_TIME_BITS=64")
set(CMAKE_CXX_FLAGS_INIT "-D_FILE_OFFSET_BITS=64 -D_TIME_BITS=64")
