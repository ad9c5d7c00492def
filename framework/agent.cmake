# Mailbox messaging and the collector-agent skeleton.
# Files: router.h, cipc.h, mailbox.cpp (torvex_mailbox); agent.h, agent.cpp,
# clean_start.cpp, agent_main.cpp (torvex_agent_core, torvex_agent); their tests.

# The package queue, packets, send/receive and sequence numbers. Linked by the
# agents and the peer managers; it holds no connection state.
add_library(torvex_mailbox STATIC mailbox.cpp)
target_include_directories(torvex_mailbox PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(torvex_mailbox PUBLIC torvex_framework torvex_platform)

# The skeleton without `main` (for the skeleton's own tests) ...
add_library(torvex_agent_core STATIC agent.cpp clean_start.cpp)
target_link_libraries(torvex_agent_core PUBLIC torvex_mailbox torvex_framework)
# ... and with it: what an agent links, together with one torvex_pkg_<word>.
# Its `main` is built into each agent program, with the program's own name
# (its target's) as the name of its one-instance lock: a copy started under
# another name takes the same lock.
add_library(torvex_agent INTERFACE)
target_sources(torvex_agent INTERFACE ${CMAKE_CURRENT_SOURCE_DIR}/agent_main.cpp)
target_compile_definitions(torvex_agent INTERFACE "TORVEX_AGENT_PROGRAM=\"$<TARGET_PROPERTY:NAME>\"")
target_link_libraries(torvex_agent INTERFACE torvex_agent_core)

if(BUILD_TESTING)
  # An agent program's refused command lines (the agents' options tests).
  add_library(torvex_agent_options_testing STATIC testing/agent_options.cpp)
  target_link_libraries(torvex_agent_options_testing PUBLIC torvex_testsupport GTest::gtest)
  # SysV queues: run in a private IPC namespace.
  torvex_add_gtest(mailbox_test NETNS
    SOURCES mailbox_test.cpp
    LIBS torvex_mailbox torvex_pkg_storage torvex_testsupport)
  torvex_add_gtest(agent_skeleton_test NETNS
    SOURCES agent_test.cpp
    LIBS torvex_agent_core torvex_pkg_storage torvex_testsupport)
endif()
