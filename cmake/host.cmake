# Host build: the portable logic under GoogleTest, with AddressSanitizer and UBSan.
include(${CMAKE_CURRENT_LIST_DIR}/host_common.cmake)

# qv_test(NAME SOURCES files... [LIBS libs...]): one GoogleTest executable under CTest.
function(qv_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} gtest_main gtest)
  target_compile_definitions(${name} PRIVATE
    QV_TESTDATA="${QV_TESTDATA}" QV_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    QV_TARGET_BUILD="${QV_TARGET_BUILD}")
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endfunction()

include(${CMAKE_CURRENT_LIST_DIR}/fuzz.cmake)

# qv_script_cases(PREFIX SCRIPT): one CTest test PREFIX.CASE for every case
# that `SCRIPT --list` names, run as `SCRIPT --build TARGET_BUILD --work DIR CASE`
# in a work directory of its own.
function(qv_script_cases prefix script)
  execute_process(COMMAND /usr/bin/python3 ${script} --list
    OUTPUT_VARIABLE cases OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  string(REPLACE "\n" ";" cases "${cases}")
  foreach(case ${cases})
    add_test(NAME ${prefix}.${case}
      COMMAND /usr/bin/python3 ${script} --build ${QV_TARGET_BUILD}
              --work ${CMAKE_CURRENT_BINARY_DIR}/${case} ${case})
    set_tests_properties(${prefix}.${case} PROPERTIES TIMEOUT 120)
  endforeach()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${script})
endfunction()
