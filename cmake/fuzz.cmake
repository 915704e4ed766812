# libFuzzer targets, built with Debian's clang (the host build itself uses GCC).
#
# qv_fuzz_test(NAME SOURCES files... SECONDS n [CORPUS dirs...] [DEFINES defs...]
#              [FLAGS flags...] [DEPENDS files...])
# builds NAME with -fsanitize=fuzzer,address,undefined (and FLAGS, such as -m32)
# and registers a CTest test, labelled fuzz, that runs it for a bounded time;
# any crash or sanitizer report fails it. DEPENDS names further files (headers)
# whose change rebuilds it.
find_program(QV_CLANGXX clang++ REQUIRED)

function(qv_fuzz_test name)
  cmake_parse_arguments(F "" "SECONDS" "SOURCES;CORPUS;DEFINES;FLAGS;DEPENDS" ${ARGN})
  set(sources)
  foreach(s ${F_SOURCES})
    if(IS_ABSOLUTE ${s})
      list(APPEND sources ${s})
    else()
      list(APPEND sources ${CMAKE_CURRENT_SOURCE_DIR}/${s})
    endif()
  endforeach()
  set(defines)
  foreach(d ${F_DEFINES})
    list(APPEND defines -D${d})
  endforeach()
  set(exe ${CMAKE_CURRENT_BINARY_DIR}/${name})
  add_custom_command(OUTPUT ${exe}
    COMMAND ${QV_CLANGXX} -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined
            -fno-sanitize-recover=all ${F_FLAGS} -DQUORVEL_HOST=1 ${defines}
            -I${PROJECT_SOURCE_DIR} ${sources} -o ${exe}
    DEPENDS ${sources} ${F_DEPENDS}
    COMMENT "Building fuzz target ${name}")
  add_custom_target(${name}_build ALL DEPENDS ${exe})
  set(corpus_dir ${CMAKE_CURRENT_BINARY_DIR}/${name}_corpus)
  add_test(NAME ${name}
    COMMAND ${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1
            ${exe} -max_total_time=${F_SECONDS} -rss_limit_mb=2048
            -print_final_stats=1 ${corpus_dir} ${F_CORPUS})
  set_tests_properties(${name} PROPERTIES TIMEOUT 600 LABELS fuzz)
  file(MAKE_DIRECTORY ${corpus_dir})
endfunction()
