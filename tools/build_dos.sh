#!/usr/bin/env bash
# Builds the DOS program, DOVRIK.EXE, and the DOS nightly job's companion,
# DOVLOG.EXE, beside it, through CMake with cmake/dos-i386.cmake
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
# It prints the program's size and memory; the last line of output is the
# path of the program.  The build's own output is shown only when it fails.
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

# The build's own lines only when it fails, on standard error.
if ! log=$(cmake --build "$out" 2>&1); then
    printf '%s\n' "$log" >&2
    exit 1
fi
cat "$out/dovrik-image.txt" "$out/dovlog-image.txt"
echo "$out/DOVRIK.EXE"
