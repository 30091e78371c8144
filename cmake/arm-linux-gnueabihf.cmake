# Cross-building the Linux program for Debian's armhf (Raspberry Pi OS
# 32-bit) with Debian's g++-arm-linux-gnueabihf.  Used by tools/build_arm.sh.
# Debian's armhf is ARMv7 with VFP (the compiler's default, armv7-a+fp,
# Thumb-2): a Raspberry Pi 2 or later, or a Zero 2.  The ARMv6 boards (Pi 1,
# Zero, Zero W) cannot run it.  Large files and 64-bit time come from
# CMakeLists.txt, as on every 32-bit host.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR armv7l)
set(DOVRIK_TRIPLET arm-linux-gnueabihf)
set(DOVRIK_LOADER ld-linux-armhf.so.3)
set(DOVRIK_QEMU qemu-arm)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
