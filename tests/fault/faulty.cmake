# dovrik_faulty: the program with the fault points of
# src/platform/posix/host_calls.h switched on and the controller of
# tests/fault (run_faults.py).  The top directory's lists name their files
# from there.
list(TRANSFORM DOVRIK_POSIX_FILES_SOURCES PREPEND ${PROJECT_SOURCE_DIR}/ OUTPUT_VARIABLE posix_files)
list(TRANSFORM DOVRIK_POSIX_MAIN_SOURCES PREPEND ${PROJECT_SOURCE_DIR}/ OUTPUT_VARIABLE posix_main)
add_library(dovrik_posix_files_faulty OBJECT ${posix_files})
target_include_directories(dovrik_posix_files_faulty PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_compile_definitions(dovrik_posix_files_faulty PUBLIC DOVRIK_FAULT_INJECTION)
target_compile_options(dovrik_posix_files_faulty PRIVATE ${DOVRIK_WARNINGS})
add_executable(dovrik_faulty ${posix_main} fault/fault_controller.cpp)
target_compile_options(dovrik_faulty PRIVATE ${DOVRIK_WARNINGS})
target_link_libraries(dovrik_faulty PRIVATE dovrik_core dovrik_posix_files_faulty dovrik_posix_process)
