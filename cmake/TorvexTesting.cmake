# torvex_add_gtest(<name> SOURCES <src...> LIBS <lib...>)
#   A GoogleTest executable whose cases are registered with CTest one by one.
#   Every test runs under a fresh temporary system root (TORVEX_ROOT is set by
#   the test fixtures themselves; see platform/testroot.h).
function(torvex_add_gtest name)
  cmake_parse_arguments(T "NETNS" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main Threads::Threads)
  if(T_NETNS)
    # Run the whole executable in private IPC and network namespaces.
    add_test(NAME ${name} COMMAND ${TORVEX_TEST_TOOLS}/netns-run $<TARGET_FILE:${name}>)
  else()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 30 PROPERTIES TIMEOUT 120)
  endif()
endfunction()

# torvex_add_netns_test(<name> COMMAND <cmd> [args...] [TIMEOUT s] [SNMPD])
#   A program test run inside private IPC and network namespaces
#   (unshare -in, then ip link set lo up), so fixed queue keys and UDP ports
#   never collide when tests run in parallel.
#   SNMPD: the test runs Debian's snmpd with our (instrumented) module; in the
#   sanitizer build snmpd, which is not instrumented, then gets the compiler's
#   ASan runtime preloaded through TORVEX_SNMPD_PRELOAD.
function(torvex_add_netns_test name)
  cmake_parse_arguments(T "SNMPD" "TIMEOUT" "COMMAND" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  add_test(NAME ${name} COMMAND ${TORVEX_TEST_TOOLS}/netns-run ${T_COMMAND})
  set_tests_properties(${name} PROPERTIES TIMEOUT ${T_TIMEOUT})
  if(T_SNMPD AND TORVEX_SANITIZE)
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libasan.so
                    OUTPUT_VARIABLE libasan OUTPUT_STRIP_TRAILING_WHITESPACE)
    set_tests_properties(${name} PROPERTIES ENVIRONMENT "TORVEX_SNMPD_PRELOAD=${libasan}")
  endif()
endfunction()
