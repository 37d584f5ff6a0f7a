# Helpers shared by every package directory.
#
#   tarn_library(NAME SOURCES a.cc b.cc DEPS lib1 lib2)      static library with the project includes
#   tarn_test(NAME SOURCES a_test.cc DEPS ... [LABELS integration] [ENV K=V ...])
#   tarn_bench(NAME SOURCES a_bench.cc DEPS ...)           built by the `bench` target only

set(TARN_INCLUDE_DIRS "${PROJECT_SOURCE_DIR}/base" "${PROJECT_SOURCE_DIR}")

# ThreadSanitizer builds link Debian's gRPC, abseil and protobuf, which are not instrumented.
if(TARN_SANITIZE STREQUAL "thread")
  # protobuf's map field base gains two members when __SANITIZE_THREAD__ is defined
  # (map_field.h). The library was built without it, so code that sees that layout reads every
  # field after a map at the wrong offset. Whatever includes protobuf headers takes the library's
  # layout; the code stays instrumented.
  # libstdc++ keys its ThreadSanitizer-aware shared_ptr release on the same macro, so it is
  # named back: without it a last release takes a fast path of plain writes, which
  # ThreadSanitizer reports as a race with a weak_ptr let go on another thread just before.
  set_property(TARGET protobuf::libprotobuf APPEND PROPERTY INTERFACE_COMPILE_OPTIONS
               -U__SANITIZE_THREAD__ -D_GLIBCXX_TSAN=1)
  # Races inside those libraries are reported without their own synchronisation being seen;
  # the file silences reports whose frames are all theirs, never ours.
  set(TARN_TSAN_SUPPRESSIONS "${PROJECT_SOURCE_DIR}/cmake/tsan.supp")
  # librdkafka starts its threads and takes its locks through C11 threads, which GCC 12's
  # ThreadSanitizer does not intercept (its threads crash at their first allocation). Whatever
  # links librdkafka also links C11 threads of our own over the intercepted pthread calls; the
  # executable's definitions come first, so the library's calls reach them.
  add_library(tarn_tsan_c11_threads STATIC "${PROJECT_SOURCE_DIR}/cmake/tsan_c11_threads.c")
  # Nothing of ours calls them: the archive member is taken for the library's references.
  target_link_options(tarn_tsan_c11_threads INTERFACE "LINKER:--undefined=thrd_create")
  set_property(TARGET PkgConfig::RDKAFKA APPEND PROPERTY INTERFACE_LINK_LIBRARIES
               tarn_tsan_c11_threads)
endif()

function(tarn_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  if(A_SOURCES)
    add_library(${name} STATIC ${A_SOURCES})
    target_include_directories(${name} PUBLIC ${TARN_INCLUDE_DIRS})
    target_link_libraries(${name} PUBLIC ${A_DEPS} PRIVATE ${A_PRIVATE_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${TARN_INCLUDE_DIRS})
    target_link_libraries(${name} INTERFACE ${A_DEPS})
  endif()
endfunction()

# GCC 12 misreads std::string concatenation inlined in an optimised build as a copy between
# overlapping buffers (-Wrestrict, GCC bug 105651). Tests and fuzz targets build strings that way
# throughout, so the release build turns the warning off for them (the sanitizer builds do not
# raise it); program code keeps it and silences it at each line where it misfires.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  set(TARN_TEST_COMPILE_OPTIONS $<$<CONFIG:Release>:-Wno-restrict>)
endif()

function(tarn_test name)
  cmake_parse_arguments(A "" "TIMEOUT" "SOURCES;DEPS;LABELS;ENV" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_include_directories(${name} PRIVATE ${TARN_INCLUDE_DIRS})
  target_link_options(${name} PRIVATE ${TARN_TEST_LINK_OPTIONS})
  target_compile_options(${name} PRIVATE ${TARN_TEST_COMPILE_OPTIONS})
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gtest_main GTest::gmock)
  add_test(NAME ${name} COMMAND ${name} WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
  if(NOT A_LABELS)
    set(A_LABELS unit)
  endif()
  # A program's time-out only stops a hang: a machine running as many other busy jobs as it has
  # cores beside the suite takes several times as long as an idle one.
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 900)
  endif()
  set_tests_properties(${name} PROPERTIES LABELS "${A_LABELS}" TIMEOUT ${A_TIMEOUT})
  if(A_ENV)
    set_tests_properties(${name} PROPERTIES ENVIRONMENT "${A_ENV}")
  endif()
  if(TARN_TSAN_SUPPRESSIONS)
    # Appended, so options given by the caller's environment still count.
    set_tests_properties(${name} PROPERTIES ENVIRONMENT_MODIFICATION
                         "TSAN_OPTIONS=string_append: suppressions=${TARN_TSAN_SUPPRESSIONS}")
  endif()
endfunction()

# tarn_test_programs(<test> VAR target ...): the test starts these programs. VAR is defined as
# the program's path relative to the build folder (testing/support/paths.h makes it whole when
# the test runs), so the compiled test does not carry the checkout's path and a clone elsewhere
# takes it from the compiler cache. The programs are built before the test.
function(tarn_test_programs name)
  set(_pairs ${ARGN})
  while(_pairs)
    list(POP_FRONT _pairs _var _program)
    target_compile_definitions(${name} PRIVATE
      ${_var}="$<PATH:RELATIVE_PATH,$<TARGET_FILE:${_program}>,${CMAKE_BINARY_DIR}>")
    add_dependencies(${name} ${_program})
  endwhile()
endfunction()

# <program> --help exits 0 with its usage on the standard output, and starts nothing.
function(tarn_help_test program)
  add_test(NAME ${program}_help
           COMMAND sh -c "out=$(\"$0\" --help) && test \"\${out#usage: $1}\" != \"$out\""
                   $<TARGET_FILE:${program}> ${program})
  set_tests_properties(${program}_help PROPERTIES LABELS unit TIMEOUT 120
                       FAIL_REGULAR_EXPRESSION "listening on")
endfunction()

function(tarn_bench name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} EXCLUDE_FROM_ALL ${A_SOURCES})
  target_include_directories(${name} PRIVATE ${TARN_INCLUDE_DIRS})
  target_link_options(${name} PRIVATE ${TARN_TEST_LINK_OPTIONS})
  target_link_libraries(${name} PRIVATE ${A_DEPS} benchmark::benchmark)
  add_dependencies(bench ${name})
  set_property(GLOBAL APPEND PROPERTY TARN_BENCHES ${name})
endfunction()

# Fuzz targets: a `*_fuzz.cc` defining `extern "C" int LLVMFuzzerTestOneInput(const uint8_t*,
# size_t)`.
#
#   tarn_fuzz(NAME SOURCES a_fuzz.cc DEPS ... [CORPUS dir] [DICT file] [RUNS n])
#
# With the `fuzz` preset (clang, TARN_FUZZ=ON) the whole tree is built with coverage hooks and the
# target links libFuzzer. Otherwise it links the blind-mutation driver in cmake/fuzz_driver.cc
# (same flags subset), and a unit test replays the corpus and runs RUNS (default 2000) seeded
# mutations, so every target stays built and its seeds keep passing. scripts/fuzz runs them all.
option(TARN_FUZZ "Build fuzz targets with libFuzzer (needs clang)" OFF)
if(TARN_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "TARN_FUZZ needs clang (libFuzzer); configure with the fuzz preset")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()
add_custom_target(fuzz)

function(tarn_fuzz name)
  cmake_parse_arguments(A "" "CORPUS;DICT;RUNS" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_include_directories(${name} PRIVATE ${TARN_INCLUDE_DIRS})
  target_link_options(${name} PRIVATE ${TARN_TEST_LINK_OPTIONS})
  target_compile_options(${name} PRIVATE ${TARN_TEST_COMPILE_OPTIONS})
  target_link_libraries(${name} PRIVATE ${A_DEPS})
  add_dependencies(fuzz ${name})
  set(_args "")
  if(A_DICT)
    get_filename_component(_dict "${A_DICT}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
    list(APPEND _args "-dict=${_dict}")
  endif()
  set(_corpus "")
  if(A_CORPUS)
    get_filename_component(_corpus "${A_CORPUS}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
  endif()
  set_property(GLOBAL APPEND PROPERTY TARN_FUZZERS "${name}|${_corpus}|${_args}")
  if(TARN_FUZZ)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  else()
    if(NOT TARGET tarn_fuzz_driver)
      add_library(tarn_fuzz_driver STATIC "${PROJECT_SOURCE_DIR}/cmake/fuzz_driver.cc")
    endif()
    target_link_libraries(${name} PRIVATE tarn_fuzz_driver)
    if(NOT A_RUNS)
      set(A_RUNS 2000)
    endif()
    add_test(NAME ${name} COMMAND ${name} -runs=${A_RUNS} -seed=1 ${_args} ${_corpus}
             WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
    set_tests_properties(${name} PROPERTIES LABELS "unit;fuzz" TIMEOUT 900)
  endif()
endfunction()

# Writes the list of fuzz targets (name|corpus|flags a line) for scripts/fuzz.
function(tarn_fuzz_manifest)
  get_property(_all GLOBAL PROPERTY TARN_FUZZERS)
  string(REPLACE ";" "\n" _text "${_all}")
  file(WRITE "${CMAKE_BINARY_DIR}/fuzzers.txt" "${_text}\n")
endfunction()
cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL tarn_fuzz_manifest)
