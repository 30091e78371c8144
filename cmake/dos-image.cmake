# A DOS program's image: the link by its linker script into a small MZ
# program (src/platform/dos/dovrik.ld for DOVRIK.EXE, src/dovlog/dovlog.ld
# for the nightly job's DOVLOG.EXE), the program cut out of the ELF file,
# the check that it holds no x87 instruction, and the report of its size
# and memory.
#
# Included by CMakeLists.txt (with cmake/dos-i386.cmake as the toolchain),
# it gives dovrik_dos_image(TARGET SCRIPT).  Run as a script (cmake -P) it
# makes the image from the linked ELF file:
#
#   cmake -DELF=dovrik.elf -DIMAGE=DOVRIK.EXE -DREPORT=dovrik-image.txt
#         -DOBJCOPY=objcopy -DOBJDUMP=objdump -DNM=nm -P dos-image.cmake
#
# The link fails when the data segment (the data area, the buffers and the
# stack) does not fit in 64 KB, and the image step when the program holds
# any x87 instruction: it must run on a 386 or 486SX without a coprocessor,
# where each would trap.  Either way no program is left.

if(NOT CMAKE_SCRIPT_MODE_FILE)
  set(DOVRIK_DOS_IMAGE_SCRIPT "${CMAKE_CURRENT_LIST_FILE}")

  # TARGET, an executable of a start file and C++ sources laid out by the
  # linker script SCRIPT, becomes TARGET.elf with the map beside it; the
  # program (TARGET in upper case, .EXE) and its report, TARGET-image.txt,
  # come after it in ALL.  For dovrik and the nightly job's dovlog.
  function(dovrik_dos_image target script)
    string(TOUPPER "${target}" program)
    set(elf "${CMAKE_BINARY_DIR}/${target}.elf")
    set(image "${CMAKE_BINARY_DIR}/${program}.EXE")
    set(report "${CMAKE_BINARY_DIR}/${target}-image.txt")
    # Every object depends on it: written once, not at each configure.
    if(NOT EXISTS "${CMAKE_BINARY_DIR}/include/gnu/stubs-32.h")
      file(WRITE "${CMAKE_BINARY_DIR}/include/gnu/stubs-32.h" "")
    endif()
    set_target_properties(${target} PROPERTIES
      OUTPUT_NAME ${target} SUFFIX .elf RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}"
      LINK_DEPENDS "${script}")
    target_compile_options(${target} PRIVATE
      "$<$<COMPILE_LANGUAGE:CXX>:${DOVRIK_DOS_CXX_FLAGS}>"
      "$<$<COMPILE_LANGUAGE:ASM>:${DOVRIK_DOS_ASM_FLAGS}>")
    # The objects hold GCC's intermediate code: g++ links them, compiling
    # the whole program at once, then ld as before (no C library, no start
    # files).
    target_link_options(${target} PRIVATE ${DOVRIK_DOS_CXX_FLAGS} -flto-partition=none -static -no-pie
      "-Wl,--build-id=none,-m,elf_i386,--no-check-sections,--orphan-handling=error,--gc-sections"
      "-Wl,-T,${script},-Map,${CMAKE_BINARY_DIR}/${target}.map")
    add_custom_command(
      OUTPUT "${image}" "${report}"
      COMMAND "${CMAKE_COMMAND}" "-DELF=${elf}" "-DIMAGE=${image}" "-DREPORT=${report}"
              "-DOBJCOPY=${CMAKE_OBJCOPY}" "-DOBJDUMP=${CMAKE_OBJDUMP}" "-DNM=${CMAKE_NM}"
              -P "${DOVRIK_DOS_IMAGE_SCRIPT}"
      DEPENDS ${target} "${DOVRIK_DOS_IMAGE_SCRIPT}"
      COMMENT "Making ${program}.EXE"
      VERBATIM)
    add_custom_target(${target}_image ALL DEPENDS "${image}" "${report}")
  endfunction()
  return()
endif()

file(REMOVE "${IMAGE}" "${REPORT}")
execute_process(COMMAND "${OBJCOPY}" -O binary "${ELF}" "${IMAGE}" COMMAND_ERROR_IS_FATAL ANY)

# Every x87 mnemonic begins with f (fld, fst, fild, fist, fmul, fdiv, fadd,
# fsub, fcom, fnstsw, fninit, fwait ...); no integer one does.  In
# objdump's lines the mnemonic follows the second tab.
execute_process(COMMAND "${OBJDUMP}" -d -M i8086 "${ELF}"
                OUTPUT_VARIABLE disassembly COMMAND_ERROR_IS_FATAL ANY)
string(REGEX MATCHALL "(^|\n)[^\t\n]*\t[^\t\n]*\tf[^\n]*" x87 "${disassembly}")
if(x87)
  list(SUBLIST x87 0 20 shown)
  string(REPLACE ";\n" "\n" shown "${shown}")
  string(REGEX REPLACE "^\n" "" shown "${shown}")
  file(REMOVE "${IMAGE}")
  message(NOTICE "${shown}")
  message(FATAL_ERROR "${IMAGE} holds x87 instructions; it must run without a coprocessor")
endif()
get_filename_component(program "${IMAGE}" NAME)

execute_process(COMMAND "${NM}" "${ELF}" OUTPUT_VARIABLE symbols COMMAND_ERROR_IS_FATAL ANY)
function(symbol name result)
  if(NOT symbols MATCHES "(^|\n)([0-9a-fA-F]+) [^ \n]+ ${name}(\n|$)")
    message(FATAL_ERROR "dovrik.elf has no symbol ${name}")
  endif()
  math(EXPR value "0x${CMAKE_MATCH_2}")
  set(${result} ${value} PARENT_SCOPE)
endfunction()
symbol(__code_size code)
file(SIZE "${IMAGE}" file_size)
# DOVLOG.EXE has no block buffer and a data segment only as large as it
# needs.
if(NOT symbols MATCHES " __block_size\n")
  symbol(__extra_paragraphs extra)
  math(EXPR need "256 + ${file_size} - 32 + ${extra} * 16")
  file(WRITE "${REPORT}" "${program}: ${file_size} bytes; code ${code} bytes; "
       "memory: the program needs ${need} bytes\n")
  return()
endif()
symbol(__bss_end bss_end)
symbol(__stack_top stack_top)
symbol(__stack_reserve stack_reserve)
symbol(__block_size block_size)
symbol(__gather_paragraphs gather_paragraphs)
symbol(__extra_paragraphs extra)
math(EXPR stack_left "${stack_top} - ${bss_end}")
math(EXPR stack_free "${stack_left} - ${stack_reserve}")
math(EXPR need "256 + ${file_size} - 32 + ${extra} * 16")
math(EXPR full "${need} + ${block_size} + 16")
math(EXPR gather "${gather_paragraphs} * 16")
math(EXPR gathering "${full} + ${gather} + 16")
file(WRITE "${REPORT}"
  "${program}: ${file_size} bytes; code ${code} bytes\n"
  "data segment: ${bss_end} of 65536 bytes in use before the stack, "
  "${stack_left} bytes left for the stack (${stack_reserve} reserved), ${stack_free} bytes free\n"
  "memory: the program needs ${need} bytes (the PSP, code and data segment); "
  "${full} give it the ${block_size}-byte block buffer, for full speed; "
  "${gathering} the ${gather} bytes for the night's phones too\n")
