#!/usr/bin/env bash
# Cross-builds the Windows program, dovrik.exe, with mingw-w64 through CMake
# and cmake/mingw-w64.cmake: the portable core and src/platform/win32,
# linked statically, so that it needs no DLL but Windows' own.  Needs
# cmake and Debian's g++-mingw-w64-x86-64 (its posix thread model).  The
# tests' helpers hold.exe and reader.exe (tests/wine), and the fault sweep's
# dovrik_faulty.exe (tests/fault), are built beside it.
#
#   tools/build_windows.sh                    # builds build-windows/dovrik.exe
#   WINDOWS_BUILD_DIR=DIR tools/build_windows.sh
#
# The last line of output is the path of the program.
set -euo pipefail
cd "$(dirname "$0")/.."
out=${WINDOWS_BUILD_DIR:-build-windows}
mkdir -p "$out"
out=$(cd "$out" && pwd)
generator=()
command -v ninja >/dev/null 2>&1 && [ ! -f "$out/CMakeCache.txt" ] && generator=(-G Ninja)
cmake -S . -B "$out" "${generator[@]}" -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mingw-w64.cmake" \
      -DCMAKE_BUILD_TYPE=Release -DDOVRIK_TESTS=OFF >/dev/null
cmake --build "$out" --target dovrik hold reader dovrik_faulty -j "${WINDOWS_BUILD_JOBS:-4}"
exe=$out/dovrik.exe
dlls=$(x86_64-w64-mingw32-objdump -p "$exe" | awk '/DLL Name:/ { print $3 }' | sort -u | tr '\n' ' ')
echo "dovrik.exe: $(stat -c %s "$exe") bytes; imports ${dlls% }"
echo "$exe"
