# Shared helpers for every folder of the project.

# Warnings on our own code only; our presets and CI make them errors, a packager's plain build does not.
option(PHONEUPD_WERROR "Treat warnings on our own code as errors" OFF)
function(phoneupd_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra)
  if(PHONEUPD_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

# phoneupd_test(<name> SOURCES ... LIBS ...): one GoogleTest binary, its cases discovered by CTest.
function(phoneupd_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  phoneupd_warnings(${name})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} phoneupd::testsupport GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120)
endfunction()

# phoneupd_benchmark(<name> [WITH_PHONESIM] SOURCES ... LIBS ...): built, never run by CI.
# WITH_PHONESIM: the benchmark starts the phonesim program (PHONESIM_PROGRAM) as a child process,
# so its own CPU time is the host's alone.
function(phoneupd_benchmark name)
  if(NOT PHONEUPD_BENCH)
    return()
  endif()
  cmake_parse_arguments(ARG "WITH_PHONESIM" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  phoneupd_warnings(${name})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} benchmark::benchmark Threads::Threads)
  if(ARG_WITH_PHONESIM)
    target_compile_definitions(${name} PRIVATE PHONESIM_PROGRAM="$<TARGET_FILE:phonesim>")
    add_dependencies(${name} phonesim)
  endif()
endfunction()

# phoneupd_fuzz_target(<name> SOURCES ... LIBS ... CORPUS <dir>):
# with PHONEUPD_FUZZ (clang) a libFuzzer binary; always a replay test that runs the seed corpus
# through the same entry point, so CI exercises the seeds under both presets.
function(phoneupd_fuzz_target name)
  cmake_parse_arguments(ARG "" "CORPUS" "SOURCES;LIBS" ${ARGN})
  add_executable(${name}_replay ${ARG_SOURCES} ${PROJECT_SOURCE_DIR}/testsupport/fuzz_replay_main.cpp)
  phoneupd_warnings(${name}_replay)
  target_link_libraries(${name}_replay PRIVATE ${ARG_LIBS} Threads::Threads)
  add_test(NAME ${name}_corpus_replay COMMAND ${name}_replay ${ARG_CORPUS})
  set_tests_properties(${name}_corpus_replay PROPERTIES TIMEOUT 300)
  if(PHONEUPD_FUZZ)
    add_executable(${name} ${ARG_SOURCES})
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
    target_link_libraries(${name} PRIVATE ${ARG_LIBS} Threads::Threads)
  endif()
endfunction()

# Adds every subfolder of the current folder that has a CMakeLists.txt, in name order.
function(phoneupd_add_subfolders)
  file(GLOB children LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT children)
  foreach(child ${children})
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${child} AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()
