# What both host builds share: AddressSanitizer and UBSan, warnings as errors,
# and GoogleTest from Debian's source package (libgtest-dev ships
# /usr/src/googletest).
set(QV_SANITIZE -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
add_compile_options(-g -O1 -Wall -Wextra -Werror ${QV_SANITIZE})
add_link_options(${QV_SANITIZE})
add_compile_definitions(QUORVEL_HOST=1)
include_directories(${PROJECT_SOURCE_DIR})

set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
# Our -Werror must not judge GoogleTest's own sources.
target_compile_options(gtest PRIVATE -Wno-error)
target_compile_options(gtest_main PRIVATE -Wno-error)

include(GoogleTest)
