# orvandel_module(<name> [DEPS ...] [TEST_DEPS ...] [WHOLE_SUITES ...])
#
# Builds the folder's library `orvandel_<name>` from every .cpp below the folder,
# one GoogleTest executable `<name>_tests` of all its `*_test.cpp` (each test
# case registered with ctest, except that each suite named in WHOLE_SUITES is
# one entry `<name>.<suite>` whose cases run in one process, so that a costly
# set-up they share is made once) and one
# Google Benchmark executable per `*_benchmark.cpp` (run by hand; built by the
# target `benchmarks`, or with everything when ORVANDEL_BENCHMARKS_IN_ALL is on).
# Sources are globbed so that adding a file needs no edit here.
#
# Every library is also linked, whole, into a throw-away shared object with
# --no-undefined and only its DEPS: a call into a library that is not beneath
# it (a layer above, or one it forgot to declare) fails the build right there,
# not only in whichever executable happens to link both.
function(orvandel_module name)
  cmake_parse_arguments(ARG "" "" "DEPS;TEST_DEPS;EXCLUDE;WHOLE_SUITES" ${ARGN})
  set(target orvandel_${name})

  file(GLOB_RECURSE all_sources CONFIGURE_DEPENDS
       "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
  set(sources ${all_sources})
  list(FILTER sources EXCLUDE REGEX "_(test|benchmark)\\.cpp$")
  foreach(pattern IN LISTS ARG_EXCLUDE)
    list(FILTER sources EXCLUDE REGEX "${pattern}")
  endforeach()
  set(tests ${all_sources})
  list(FILTER tests INCLUDE REGEX "_test\\.cpp$")
  set(benchmarks ${all_sources})
  list(FILTER benchmarks INCLUDE REGEX "_benchmark\\.cpp$")

  if(sources)
    add_library(${target} STATIC ${sources})
    target_include_directories(${target} PUBLIC "${PROJECT_SOURCE_DIR}")
    target_link_libraries(${target} PUBLIC ${ARG_DEPS})
    # The sources compile in batches too (unity build), so names local to a
    # file (anonymous namespaces, statics) must be unique within the folder;
    # a file that cannot share a batch sets SKIP_UNITY_BUILD_INCLUSION.
    set_target_properties(${target} PROPERTIES
      UNITY_BUILD ${ORVANDEL_UNITY_LIBRARIES}
      UNITY_BUILD_BATCH_SIZE ${ORVANDEL_UNITY_LIBRARY_BATCH_SIZE})
    if(ORVANDEL_UNITY_LIBRARIES AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      # GCC takes a batched .cpp for a header and warns of a class that holds
      # a type of the file's anonymous namespace; within one file that is fine.
      target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
    endif()
    orvandel_check_links(${target})
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE "${PROJECT_SOURCE_DIR}")
    target_link_libraries(${target} INTERFACE ${ARG_DEPS})
  endif()

  if(ORVANDEL_BUILD_TESTS AND tests)
    # All of a folder's test files form one executable: one link instead of
    # one per file. ctest still runs each test case on its own.
    set(test_target ${name}_tests)
    add_executable(${test_target} ${tests})
    target_link_libraries(${test_target} PRIVATE
      ${target} ${ARG_TEST_DEPS} orvandel_testing GTest::gtest_main GTest::gmock)
    target_compile_definitions(${test_target} PRIVATE
      ORVANDEL_TEST_DATA_DIR="${PROJECT_SOURCE_DIR}/testing/data")
    # The test files compile in batches (unity build): GoogleTest, Eigen,
    # OpenCV and the test tools are parsed once per batch, not once per file.
    # File-local helpers must therefore have names unique within the folder.
    set_target_properties(${test_target} PROPERTIES
      UNITY_BUILD ${ORVANDEL_UNITY_TESTS}
      UNITY_BUILD_BATCH_SIZE ${ORVANDEL_UNITY_BATCH_SIZE})
    # A test batch spends most of its compile time optimising; the code it
    # optimises is mostly GoogleTest's and the tests' own, while the work the
    # tests wait for runs in the libraries, which keep -O3.
    target_compile_options(${test_target} PRIVATE
      $<$<CONFIG:Release>:${ORVANDEL_TEST_OPTIMIZATION}>)
    if(ORVANDEL_SANITIZE_THREAD)
      # OpenCV's parallel loops on the calling thread (see the file).
      target_sources(${test_target} PRIVATE
        "${PROJECT_SOURCE_DIR}/testing/tsan_opencv_threads.cpp")
    endif()
    set(whole_suites_filter)
    if(ARG_WHOLE_SUITES)
      list(JOIN ARG_WHOLE_SUITES ".*:" excluded)
      set(whole_suites_filter TEST_FILTER "-${excluded}.*")
    endif()
    # The listing that finds the cases may take seconds in sanitizer builds
    # (large programs mapping their shadow memory) on a busy machine; the
    # default of 5 s then fails the whole folder.
    gtest_discover_tests(${test_target}
      DISCOVERY_MODE PRE_TEST
      DISCOVERY_TIMEOUT 120
      TEST_PREFIX "${name}."
      ${whole_suites_filter})
    foreach(suite IN LISTS ARG_WHOLE_SUITES)
      add_test(NAME ${name}.${suite} COMMAND ${test_target} "--gtest_filter=${suite}.*")
    endforeach()
  endif()

  if(ORVANDEL_BUILD_BENCHMARKS)
    foreach(bench_source IN LISTS benchmarks)
      get_filename_component(bench_name "${bench_source}" NAME_WE)
      set(bench_target ${name}_${bench_name})
      # Outside `all` unless asked for: `cmake --build build --target benchmarks`.
      if(ORVANDEL_BENCHMARKS_IN_ALL)
        add_executable(${bench_target} "${bench_source}")
      else()
        add_executable(${bench_target} EXCLUDE_FROM_ALL "${bench_source}")
      endif()
      add_dependencies(benchmarks ${bench_target})
      target_link_libraries(${bench_target} PRIVATE
        ${target} ${ARG_TEST_DEPS} orvandel_testing benchmark::benchmark_main)
    endforeach()
  endif()
endfunction()

function(orvandel_check_links target)
  # Sanitizer runtimes leave their hooks undefined in shared objects.
  if(ORVANDEL_SANITIZE_THREAD OR ORVANDEL_SANITIZE_ADDRESS)
    return()
  endif()
  set(stub "${CMAKE_CURRENT_BINARY_DIR}/${target}_link_check.cpp")
  if(NOT EXISTS "${stub}")
    file(WRITE "${stub}" "// Links ${target} whole with only its declared dependencies.\n")
  endif()
  add_library(${target}_link_check SHARED "${stub}")
  target_link_libraries(${target}_link_check PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,${target}>")
  target_link_options(${target}_link_check PRIVATE "LINKER:--no-undefined")
endfunction()

# orvandel_start_early(<name> <cost> <regex>)
#
# Gives the test cases of `<name>_tests` whose name (suite.case) matches
# <regex> the ctest COST <cost>. ctest starts the costliest tests first; on a
# fresh build it has no timings yet, so without this a minutes-long case may
# start last and leave the other cores idle while it runs.
function(orvandel_start_early name cost regex)
  if(NOT ORVANDEL_BUILD_TESTS OR NOT TARGET ${name}_tests)
    return()
  endif()
  set(file "${CMAKE_CURRENT_BINARY_DIR}/${name}_tests_cost_${cost}.cmake")
  string(REPLACE "\\" "\\\\" regex "${regex}")
  # Read by ctest after the discovered cases (include files run in order).
  file(WRITE "${file}"
    "foreach(test IN LISTS ${name}_tests_TESTS)\n"
    "  if(test MATCHES \"^${name}\\\\.(${regex})\")\n"
    "    set_tests_properties(\"\${test}\" PROPERTIES COST ${cost})\n"
    "  endif()\n"
    "endforeach()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${file}")
endfunction()
