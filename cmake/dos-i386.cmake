# Building the DOS program, DOVRIK.EXE, with the host's own g++ in 16-bit
# mode: the portable core and src/platform/dos, freestanding, without libgcc
# or a C library.  Used by tools/build_dos.sh; cmake/dos-image.cmake links
# and checks the program.  Needs g++ and binutils only.
set(CMAKE_SYSTEM_NAME Generic)
set(CMAKE_SYSTEM_PROCESSOR i386)
set(CMAKE_CXX_COMPILER g++)
set(CMAKE_ASM_COMPILER g++)
# Nothing links without the linker script: the compiler checks stop at an
# archive.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
set(DOVRIK_DOS ON)

get_filename_component(_dovrik_dos_src "${CMAKE_CURRENT_LIST_DIR}/../src" ABSOLUTE)

# Every flag of a C++ compile, and of the link (CMakeLists.txt sets nothing
# else for this build).
#
# -O3 and link-time optimisation (-flto, one partition at the link): the
# data area's accessors, the list's loops and the walk over USERS.DAT are in
# different files, and only so does GCC inline them into one another.  On a
# 386 (DOSBox at a fixed speed) a full-size run takes 0.73 of the time of a
# plain -O2 build, for 450 bytes more code; -O2 alone with link-time
# optimisation gets 0.88, -O3 alone 0.92.  -fno-tree-vectorize: with no
# vector unit the vectoriser only makes the code longer.
# -Wa,--fatal-warnings: gas only warns when it cuts an address to 16 bits.
# The build tree's include/ holds an empty gnu/stubs-32.h: libstdc++'s
# headers reach for glibc's 32-bit stubs header, which nothing here needs.
set(DOVRIK_DOS_CXX_FLAGS
    -m16 -march=i386 -O3 -fno-tree-vectorize -flto -std=c++20 -ffreestanding -nostdlib
    -fno-exceptions -fno-rtti -fno-pic -fno-threadsafe-statics
    -fno-asynchronous-unwind-tables -fno-stack-protector
    -mpreferred-stack-boundary=2
    -ffunction-sections -fdata-sections
    -idirafter "${CMAKE_BINARY_DIR}/include" "-I${_dovrik_dos_src}" -Wa,--fatal-warnings
    -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wsign-conversion -Werror)

# start.S: the assembler alone, through the preprocessor, which finds the
# processor check both programs share under src/.
set(DOVRIK_DOS_ASM_FLAGS -m16 -march=i386 "-I${_dovrik_dos_src}" -Wa,--fatal-warnings)
