# cmake -DCLANG_FORMAT=... -DSOURCE_DIR=... -P check_format.cmake
#
# Runs clang-format --dry-run --Werror, with the repository's .clang-format,
# over every C and C++ source and header that git tracks, and fails with the
# list of the files it would change. Nothing is excluded: text that must keep
# its own layout (the assembly half of boot/arm.h) is fenced with
# "// clang-format off" / "// clang-format on" in the file itself.
execute_process(COMMAND git ls-files -- *.c *.cpp *.h
  WORKING_DIRECTORY ${SOURCE_DIR}
  OUTPUT_VARIABLE listing RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "git ls-files failed in ${SOURCE_DIR}: the check needs a git checkout")
endif()
string(REPLACE "\n" ";" files "${listing}")

set(unformatted)
set(count 0)
foreach(file IN LISTS files)
  if(file STREQUAL "")
    continue()
  endif()
  math(EXPR count "${count} + 1")
  execute_process(COMMAND ${CLANG_FORMAT} --dry-run --Werror ${file}
    WORKING_DIRECTORY ${SOURCE_DIR}
    RESULT_VARIABLE status OUTPUT_QUIET ERROR_QUIET)
  if(NOT status EQUAL 0)
    list(APPEND unformatted ${file})
  endif()
endforeach()

list(LENGTH unformatted bad)
if(bad GREATER 0)
  list(JOIN unformatted "\n  " shown)
  message(FATAL_ERROR "${bad} of ${count} files are not formatted by .clang-format:\n"
    "  ${shown}\n"
    "Fix with: clang-format -i FILE (in ${SOURCE_DIR})")
endif()
message(STATUS "All ${count} files are formatted by .clang-format")
