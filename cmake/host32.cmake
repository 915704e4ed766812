# 32-bit host build of the UEFI stub and its tests (GoogleTest, AddressSanitizer
# and UBSan), configured with -m32 by the 64-bit host build. Pointers and UINTN
# are 32 bits as on the target, and the simulated firmware's RAM is memory of
# the test process at the addresses the stub computes.
include(${CMAKE_CURRENT_LIST_DIR}/host_common.cmake)

# qv_uefi_test(NAME SOURCES files... [LIBS libs...]): one GoogleTest executable
# over the stub and the simulated firmware, under CTest, its tests labelled unit.
function(qv_uefi_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  # The stub and the simulated firmware call each other (the entry, the register
  # seams, the hand-over): one group, searched until nothing more resolves.
  target_link_libraries(${name} PRIVATE ${T_LIBS}
    "$<LINK_GROUP:RESCAN,qv_uefi_sim,qv_uefi_host,qv_fdt_host,qv_common_host>" gtest_main gtest)
  target_compile_definitions(${name} PRIVATE QV_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300 LABELS unit)
endfunction()
