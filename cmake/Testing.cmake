# oru_add_test(<name> SOURCES ... LIBS ...): one GoogleTest executable whose
# cases are registered with CTest one by one, so ctest -j runs them in parallel.
# Cross-built for Windows, the program is one test that runs all its cases
# under Wine (tools/win/wine_run.sh, the toolchain's emulator): a Wine start
# per case would cost more than the cases. CASE_TIMEOUT (seconds, 120 by
# default) bounds each case on Linux; LOADS_WEB_ENGINE marks a program whose
# cases load the web engine module.
include(GoogleTest)
function(oru_add_test name)
  cmake_parse_arguments(T "LOADS_WEB_ENGINE" "CASE_TIMEOUT" "SOURCES;LIBS" ${ARGN})
  if(NOT T_CASE_TIMEOUT)
    set(T_CASE_TIMEOUT 120)
  endif()
  if(NOT ORU_BUILD_TESTS)
    return()
  endif()
  find_package(GTest REQUIRED)
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} oru_test_support GTest::gmock GTest::gtest_main oru_warnings)
  if(CMAKE_CROSSCOMPILING)
    add_test(NAME ${name} COMMAND ${name})
    # Passing needs gtest's own summary: a program Wine could not run may
    # exit 0; the runner reports any other exit code in a line of its own.
    set_tests_properties(${name} PROPERTIES TIMEOUT 900
      PASS_REGULAR_EXPRESSION "\\[  PASSED  \\]"
      FAIL_REGULAR_EXPRESSION "\\[  FAILED  \\];wine_run\\.sh: ")
  else()
    set(environment "")
    if(T_LOADS_WEB_ENGINE AND ORU_SANITIZE MATCHES "address")
      # LeakSanitizer's exit-time scan crashes in a process that loaded the
      # web engine module (its tracer takes signal 11 after every test has
      # passed); AddressSanitizer itself stays on.
      set(environment ENVIRONMENT "ASAN_OPTIONS=detect_leaks=0:abort_on_error=1")
    endif()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES
      PROPERTIES TIMEOUT ${T_CASE_TIMEOUT} ${environment})
  endif()
endfunction()
