# Cross-building the Linux program for Debian's arm64 (Raspberry Pi OS
# 64-bit) with Debian's g++-aarch64-linux-gnu.  Used by tools/build_arm.sh.
# The tests run through qemu-user, by way of the sysroot's own loader: with
# -L SYSROOT qemu would look for every absolute path the program opens
# inside the sysroot too, and a test's scratch tree would not be found.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(DOVRIK_TRIPLET aarch64-linux-gnu)
set(DOVRIK_LOADER ld-linux-aarch64.so.1)
set(DOVRIK_QEMU qemu-aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
