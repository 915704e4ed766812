# Host build: the portable logic under GoogleTest, with AddressSanitizer and UBSan.
include(${CMAKE_CURRENT_LIST_DIR}/host_common.cmake)

# Test labels, for ctest -L / -LE: "unit" GoogleTest unit tests (qv_test's
# default, and every qv_uefi_test), "image" checks of the built images and
# target objects, "system" QEMU runs, "fuzz" fuzz runs, "format" the source
# format check. The loop without QEMU: ctest -LE system.

# qv_test(NAME SOURCES files... [LIBS libs...] [LABELS labels...]): one
# GoogleTest executable under CTest, its tests labelled LABELS (default unit).
function(qv_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} gtest_main gtest)
  target_compile_definitions(${name} PRIVATE
    QV_TESTDATA="${QV_TESTDATA}" QV_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    QV_TARGET_BUILD="${QV_TARGET_BUILD}")
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300 LABELS "${T_LABELS}")
endfunction()

include(${CMAKE_CURRENT_LIST_DIR}/fuzz.cmake)

# qv_script_cases(PREFIX SCRIPT): one CTest test PREFIX.CASE for every case
# that `SCRIPT --list` names, run as `SCRIPT --build TARGET_BUILD --work DIR CASE`
# in a work directory of its own. The scripts boot QEMU: label system.
function(qv_script_cases prefix script)
  execute_process(COMMAND /usr/bin/python3 ${script} --list
    OUTPUT_VARIABLE cases OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  string(REPLACE "\n" ";" cases "${cases}")
  foreach(case ${cases})
    add_test(NAME ${prefix}.${case}
      COMMAND /usr/bin/python3 ${script} --build ${QV_TARGET_BUILD}
              --work ${CMAKE_CURRENT_BINARY_DIR}/${case} ${case})
    set_tests_properties(${prefix}.${case} PROPERTIES TIMEOUT 120 LABELS system)
  endforeach()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${script})
endfunction()
