# Test ceilings. A ctest TIMEOUT only ends a test that hangs: a test that
# would pass must never meet it, even on a loaded two-processor machine
# running three whole-program tests per processor side by side, nor in the
# sanitizer build, which runs two to three times slower.
#   torvex_test_ceiling(<var> <seconds>): the TIMEOUT for a whole-program test
#   whose given value is <seconds>: three times it, twice that again in the
#   sanitizer build, and never under 900 s.
#   TORVEX_UNIT_TEST_TIMEOUT: the ceiling of every unit test case (600 s).
function(torvex_test_ceiling var seconds)
  math(EXPR t "${seconds} * 3")
  if(TORVEX_SANITIZE)
    math(EXPR t "${t} * 2")
  endif()
  if(t LESS 900)
    set(t 900)
  endif()
  set(${var} ${t} PARENT_SCOPE)
endfunction()
set(TORVEX_UNIT_TEST_TIMEOUT 600)

# Test programs' own sources (torvex_test_sources): compiled without
# optimisation in every build type -- the product libraries they link keep the
# build type's flags -- since optimising code that runs once costs more compile
# time than it ever saves. They share one precompiled header of GoogleTest and
# the standard headers most of them include, compiled once per build directory
# by torvex_test_pch and reused by every test program (the same flags, -O0 and
# position-independent executable code, so the compiler accepts it: the
# compiles carry -Winvalid-pch, which would warn). TORVEX_TEST_PCH=OFF compiles
# them without it, to see that each test file includes what it uses.
option(TORVEX_TEST_PCH "Test programs share one precompiled header" ON)
if(TORVEX_TEST_PCH AND BUILD_TESTING)
  add_library(torvex_test_pch OBJECT ${CMAKE_CURRENT_LIST_DIR}/pch.cpp)
  # An executable's flags (-fPIE), not a library's (-fPIC).
  set_target_properties(torvex_test_pch PROPERTIES POSITION_INDEPENDENT_CODE OFF)
  target_compile_options(torvex_test_pch PRIVATE ${CMAKE_CXX_COMPILE_OPTIONS_PIE} -O0)
  target_link_libraries(torvex_test_pch PRIVATE GTest::gtest)
  target_precompile_headers(torvex_test_pch PRIVATE
    <gtest/gtest.h> <algorithm> <atomic> <chrono> <cstring> <filesystem> <fstream>
    <functional> <map> <memory> <mutex> <sstream> <string> <thread> <vector>)
endif()
# torvex_test_sources(<target>): a test program's sources as above.
function(torvex_test_sources target)
  target_compile_options(${target} PRIVATE -O0)
  if(TARGET torvex_test_pch)
    target_precompile_headers(${target} REUSE_FROM torvex_test_pch)
  endif()
endfunction()

# torvex_add_gtest(<name> SOURCES <src...> LIBS <lib...>)
#   A GoogleTest executable whose cases are registered with CTest one by one.
#   Every test runs under a fresh temporary system root (TORVEX_ROOT is set by
#   the test fixtures themselves; see platform/testroot.h).
function(torvex_add_gtest name)
  cmake_parse_arguments(T "NETNS" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main Threads::Threads)
  torvex_test_sources(${name})
  if(T_NETNS)
    # Run the whole executable in private IPC and network namespaces.
    add_test(NAME ${name} COMMAND ${TORVEX_TEST_TOOLS}/netns-run $<TARGET_FILE:${name}>)
    # A whole executable: ahead of the single cases (see torvex_add_netns_test).
    torvex_test_ceiling(timeout 300)
    set_tests_properties(${name} PROPERTIES TIMEOUT ${timeout} COST 10 LABELS e2e)
  else()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT ${TORVEX_UNIT_TEST_TIMEOUT})
  endif()
endfunction()

# torvex_add_netns_test(<name> COMMAND <cmd> [args...] [TIMEOUT s] [SNMPD])
#   A program test run inside private IPC and network namespaces
#   (unshare -in, then ip link set lo up), so fixed queue keys and UDP ports
#   never collide when tests run in parallel.
#   SNMPD: the test runs Debian's snmpd with our (instrumented) module; in the
#   sanitizer build snmpd, which is not instrumented, then gets the compiler's
#   ASan runtime preloaded through TORVEX_SNMPD_PRELOAD.
#   Each carries the label e2e: the whole-program tests, which mostly wait on
#   events, so that the test command runs more of them at once than there are
#   processors (scripts/test.sh: ctest -L e2e / -LE e2e).
#   Each gets a COST, which ctest reads as its length: in a fresh build tree
#   (no timings of an earlier run yet) the costliest tests start first, so that
#   a parallel run does not end waiting on a long test started last. Seconds
#   of the longer ones (the normal build's whole-program pass, six at once on
#   two loaded processors); every other such test counts 10, ahead of the unit
#   test cases.
set(TORVEX_TEST_COSTS
  zaghealthd_e2e 600 link_e2e 290 machine_e2e 260 webovant_forms_e2e 190 health_supplies_e2e 170
  zagsm2d_e2e 160 health_e2e 140 zagstdeqd_e2e 136 webovant_pages_e2e 134 zagarrayd_e2e 124
  zagfcad_e2e 115 http_proxy_e2e 112 inventory_e2e 108 run_e2e 93 run_profiles_e2e 90 http_e2e 86
  zagrackd_e2e 78 webovant_browse_e2e 110
  http_discovery_e2e 66 hostile_e2e 60 xsock_master_e2e 58 peer_e2e 52 zagscsid_e2e 50
  zagnicd_e2e 37 agent_e2e_test 19 health_env_e2e 92 health_asr_e2e 39 health_lunv_e2e 37
  health_features_e2e 31
  # The loaded recovery timer counts more than its length: its countdown keeps
  # real time however fast the processors are, so it starts first instead of
  # keeping the pass waiting on it at the end.
  health_asr_load_e2e 700
  # Scenarios (the normal build, each script's side by side on a loaded machine).
  zaghealthd_e2e.sensors 283 zaghealthd_e2e.supplies 185 zaghealthd_e2e.iml 108
  zaghealthd_e2e.shipped 105 zaghealthd_e2e.legacy 25 link_e2e.hostile 130 link_e2e.faults 95
  link_e2e.enciphered 53 link_e2e.machine 46 link_e2e.plain 32 machine_e2e.discovery 80
  machine_e2e.reboots 39 machine_e2e.orders 33 machine_e2e.other 13
  health_fanctl_e2e.thermal 77 health_fanctl_e2e.ruxt 35)
function(torvex_add_netns_test name)
  cmake_parse_arguments(T "SNMPD" "TIMEOUT" "COMMAND" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  # The TIMEOUT given is the test's own measure; ctest gets the generous
  # ceiling made from it.
  torvex_test_ceiling(T_TIMEOUT ${T_TIMEOUT})
  # A script split into scenarios (its line "scenarios <name>...", see
  # tests/lib/scenario.sh) gives one test per scenario, <name>.<scenario>,
  # which ctest runs side by side; each plays its own part of the script.
  set(scenarios "")
  foreach(arg ${T_COMMAND})
    if(arg MATCHES "\\.sh$" AND EXISTS ${arg})
      set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${arg})
      file(STRINGS ${arg} line REGEX "^scenarios [a-z0-9_ ]+$")
      if(line)
        string(REPLACE "scenarios " "" line "${line}")
        separate_arguments(scenarios UNIX_COMMAND "${line}")
      endif()
      break()
    endif()
  endforeach()
  set(env "")
  if(T_SNMPD AND TORVEX_SANITIZE)
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libasan.so
                    OUTPUT_VARIABLE libasan OUTPUT_STRIP_TRAILING_WHITESPACE)
    list(APPEND env "TORVEX_SNMPD_PRELOAD=${libasan}")
  endif()
  set(tests ${name})
  if(scenarios)
    list(TRANSFORM scenarios PREPEND "${name}." OUTPUT_VARIABLE tests)
  endif()
  foreach(test ${tests})
    add_test(NAME ${test} COMMAND ${TORVEX_TEST_TOOLS}/netns-run ${T_COMMAND})
    # A scenario without a cost of its own takes its script's.
    list(FIND TORVEX_TEST_COSTS ${test} at)
    if(at EQUAL -1)
      list(FIND TORVEX_TEST_COSTS ${name} at)
    endif()
    set(cost 10)
    if(at GREATER -1)
      math(EXPR at "${at} + 1")
      list(GET TORVEX_TEST_COSTS ${at} cost)
    endif()
    set(test_env ${env})
    if(NOT test STREQUAL name)
      string(REPLACE "${name}." "" scenario ${test})
      list(APPEND test_env "TORVEX_TEST_SCENARIO=${scenario}")
    endif()
    set_tests_properties(${test} PROPERTIES TIMEOUT ${T_TIMEOUT} COST ${cost} LABELS e2e)
    if(test_env)
      set_tests_properties(${test} PROPERTIES ENVIRONMENT "${test_env}")
    endif()
  endforeach()
endfunction()
