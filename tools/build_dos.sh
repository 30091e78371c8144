#!/usr/bin/env bash
# Builds the DOS program, DOVRIK.EXE, with the host's own g++ in 16-bit mode:
# the portable core, src/platform/dos and src/main/dos.cpp, freestanding,
# without libgcc or a C library, linked by src/platform/dos/dovrik.ld into a
# small MZ program.
# Needs g++ and binutils only.  The link fails when the data segment (the
# data area, the buffers and the stack) does not fit in 64 KB, and the build
# when the program holds any x87 instruction: it must run on a 386 or 486SX
# without a coprocessor, where each would trap.
#
#   tools/build_dos.sh            # builds build-dos/DOVRIK.EXE
#   DOS_BUILD_DIR=DIR tools/build_dos.sh
#   tools/build_dos.sh --flags    # prints the C++ flags, one a line
#
# The last line of output is the path of the program.
set -euo pipefail
cd "$(dirname "$0")/.."
out=${DOS_BUILD_DIR:-build-dos}
mkdir -p "$out/obj" "$out/include/gnu"
out=$(cd "$out" && pwd)
objects=$out/obj

# libstdc++'s headers reach for glibc's 32-bit stubs header, which nothing
# here needs.
: > "$out/include/gnu/stubs-32.h"

# -O3 and link-time optimisation (-flto, one partition at the link): the
# data area's accessors, the list's loops and the walk over USERS.DAT are in
# different files, and only so does GCC inline them into one another.  On a
# 386 (DOSBox at a fixed speed) a full-size run takes 0.73 of the time of a
# plain -O2 build, for 450 bytes more code; -O2 alone with link-time
# optimisation gets 0.88, -O3 alone 0.92.  -fno-tree-vectorize: with no
# vector unit the vectoriser only makes the code longer.
# -Wa,--fatal-warnings: gas only warns when it cuts an address to 16 bits.
flags=(-m16 -march=i386 -O3 -fno-tree-vectorize -flto -std=c++20 -ffreestanding -nostdlib
       -fno-exceptions -fno-rtti -fno-pic -fno-threadsafe-statics
       -fno-asynchronous-unwind-tables -fno-stack-protector
       -mpreferred-stack-boundary=2
       -ffunction-sections -fdata-sections
       -idirafter "$out/include" -I"$PWD/src" -Wa,--fatal-warnings
       -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wsign-conversion -Werror)

if [ "${1:-}" = --flags ]; then
    printf '%s\n' "${flags[@]}"
    exit 0
fi

# The order of the objects sets that of the constants in the data segment,
# and with it their padding: base/ after driver/ packs them tightest.
sources=(src/driver/*.cpp src/base/*.cpp src/phones/*.cpp src/files/*.cpp src/platform/dos/*.cpp
         src/main/dos.cpp)
built=()
for source in "${sources[@]}"; do
    object=$objects/$(echo "${source%.cpp}" | tr / _).o
    extra=()
    # The memory functions must not be recognised as loops to call themselves.
    [ "$source" = src/platform/dos/runtime.cpp ] && extra=(-fno-tree-loop-distribute-patterns)
    g++ "${flags[@]}" "${extra[@]}" -c "$source" -o "$object"
    built+=("$object")
done
g++ -m16 -march=i386 -Wa,--fatal-warnings -c src/platform/dos/start.S -o "$objects/start.o"

# The objects hold GCC's intermediate code: g++ links them, compiling the
# whole program at once, then ld as before (no C library, no start files).
g++ "${flags[@]}" -flto-partition=none -static -no-pie \
    -Wl,--build-id=none,-m,elf_i386,--no-check-sections,--orphan-handling=error,--gc-sections \
    -Wl,-T,src/platform/dos/dovrik.ld,-Map,"$out/dovrik.map" \
    "$objects/start.o" "${built[@]}" -o "$out/dovrik.elf"
objcopy -O binary "$out/dovrik.elf" "$out/DOVRIK.EXE"

# Every x87 mnemonic begins with f (fld, fst, fild, fist, fmul, fdiv, fadd,
# fsub, fcom, fnstsw, fninit, fwait ...); no integer one does.
x87=$(objdump -d -M i8086 "$out/dovrik.elf" |
      awk -F'\t' 'NF >= 3 && $3 ~ /^f/ { print }')
if [ -n "$x87" ]; then
    printf '%s\n' "$x87" | head -n 20 >&2
    echo "DOVRIK.EXE holds x87 instructions; it must run without a coprocessor" >&2
    rm -f "$out/DOVRIK.EXE"
    exit 1
fi

symbol() { echo $((16#$(nm "$out/dovrik.elf" | awk -v s="$1" '$3 == s { print $1 }'))); }
code=$(symbol __code_size)
bss_end=$(symbol __bss_end)
stack_top=$(symbol __stack_top)
stack_reserve=$(symbol __stack_reserve)
file_size=$(stat -c %s "$out/DOVRIK.EXE")
echo "DOVRIK.EXE: $file_size bytes; code $code bytes"
echo "data segment: $bss_end of 65536 bytes in use before the stack," \
     "$((stack_top - bss_end)) bytes left for the stack ($stack_reserve reserved)," \
     "$((stack_top - bss_end - stack_reserve)) bytes free"
block_size=$(symbol __block_size)
extra=$(symbol __extra_paragraphs)
need=$((256 + file_size - 32 + extra * 16))
echo "memory: the program needs $need bytes (the PSP, code and data segment);" \
     "$((need + block_size + 16)) give it the $block_size-byte block buffer, for full speed"
echo "$out/DOVRIK.EXE"
