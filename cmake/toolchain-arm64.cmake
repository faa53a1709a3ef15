# 64-bit ARM boards (Raspberry Pi OS 64-bit, Debian arm64): cmake -DCMAKE_TOOLCHAIN_FILE=this file.
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(OSTREVAN_TARGET_TRIPLET aarch64-linux-gnu)
set(OSTREVAN_DEB_ARCHITECTURE arm64)
set(OSTREVAN_QEMU_CPU aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/DebianCross.cmake)
