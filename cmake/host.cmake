# Host build: the portable logic under GoogleTest, with AddressSanitizer and UBSan.
set(QV_SANITIZE -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
add_compile_options(-g -O1 -Wall -Wextra -Werror ${QV_SANITIZE})
add_link_options(${QV_SANITIZE})
add_compile_definitions(QUORVEL_HOST=1)
include_directories(${PROJECT_SOURCE_DIR})

# GoogleTest from Debian's source package (libgtest-dev ships /usr/src/googletest).
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
# Our -Werror must not judge GoogleTest's own sources.
target_compile_options(gtest PRIVATE -Wno-error)
target_compile_options(gtest_main PRIVATE -Wno-error)

include(GoogleTest)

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
