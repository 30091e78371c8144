#!/usr/bin/env bash
# Cross-builds the Linux program for a Raspberry Pi through CMake, with
# Debian's cross compiler and the toolchain file of the architecture:
#
#   arm64   cmake/aarch64-linux-gnu.cmake     (Raspberry Pi OS 64-bit)
#   armhf   cmake/arm-linux-gnueabihf.cmake   (Raspberry Pi OS 32-bit, ARMv7)
#
# With its tests (the unit tests, against a GTest built from
# /usr/src/googletest with the same compiler, and the fuzz replays), which
# ctest runs under qemu-user: ctest --test-dir build-ARCH.  Needs cmake,
# g++-aarch64-linux-gnu or g++-arm-linux-gnueabihf, and googletest; the
# tests qemu-user besides.
#
#   tools/build_arm.sh arm64                  # builds build-arm64/dovrik
#   ARM_BUILD_DIR=DIR tools/build_arm.sh armhf
#   tools/build_arm.sh arm64 --no-tests       # the program alone
#
# The last line of output is the path of the program.
set -euo pipefail
cd "$(dirname "$0")/.."
case ${1:-} in
    arm64) toolchain=aarch64-linux-gnu ;;
    armhf) toolchain=arm-linux-gnueabihf ;;
    *) echo "usage: tools/build_arm.sh arm64|armhf [--no-tests]" >&2; exit 2 ;;
esac
arch=$1
tests=ON
targets=(all)
if [ "${2:-}" = --no-tests ]; then
    tests=OFF
    targets=(dovrik)
fi
command -v "$toolchain-g++" >/dev/null 2>&1 || {
    echo "build_arm.sh: $toolchain-g++ is not installed; apt-get install g++-$toolchain" >&2
    exit 1
}
out=${ARM_BUILD_DIR:-build-$arch}
mkdir -p "$out"
out=$(cd "$out" && pwd)
generator=()
command -v ninja >/dev/null 2>&1 && [ ! -f "$out/CMakeCache.txt" ] && generator=(-G Ninja)
cmake -S . -B "$out" "${generator[@]}" -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/$toolchain.cmake" \
      -DCMAKE_BUILD_TYPE=Release -DDOVRIK_TESTS=$tests >/dev/null
cmake --build "$out" --target "${targets[@]}" -j "${ARM_BUILD_JOBS:-4}"
echo "dovrik ($arch): $(stat -c %s "$out/dovrik") bytes; needs $("$toolchain-objdump" -p "$out/dovrik" |
     awk '/NEEDED/ { print $2 }' | sort | paste -s -d " ")"
echo "$out/dovrik"
