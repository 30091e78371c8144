#!/usr/bin/env bash
# Builds the DOS program, DOVRIK.EXE, through CMake with cmake/dos-i386.cmake
# as the toolchain: the host's own g++ in 16-bit mode, the portable core and
# src/platform/dos, freestanding, linked by src/platform/dos/dovrik.ld into a
# small MZ program (cmake/dos-image.cmake).  Needs cmake, g++ and binutils.
# The link fails when the data segment does not fit in 64 KB, and the build
# when the program holds any x87 instruction.  dovrik.elf and the link's map,
# dovrik.map, stay beside the program.
#
#   tools/build_dos.sh            # builds build-dos/DOVRIK.EXE
#   DOS_BUILD_DIR=DIR tools/build_dos.sh
#   tools/build_dos.sh --flags    # prints the C++ flags, one a line
#
# The build's own output goes to standard error; standard output has the
# program's size and memory, and its last line is the path of the program.
set -euo pipefail
cd "$(dirname "$0")/.."
out=${DOS_BUILD_DIR:-build-dos}
mkdir -p "$out"
out=$(cd "$out" && pwd)
generator=()
command -v ninja >/dev/null 2>&1 && [ ! -f "$out/CMakeCache.txt" ] && generator=(-G Ninja)
cmake -S . -B "$out" "${generator[@]}" -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/dos-i386.cmake" >/dev/null

if [ "${1:-}" = --flags ]; then
    cat "$out/dos-flags.txt"
    exit 0
fi

cmake --build "$out" >&2
cat "$out/dovrik-image.txt"
echo "$out/DOVRIK.EXE"
