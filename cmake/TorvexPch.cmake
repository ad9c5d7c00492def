# torvex_all_targets(<dir> <var>): every target defined in <dir> and below.
function(torvex_all_targets dir out)
  get_property(found DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(d ${subdirs})
    torvex_all_targets(${d} more)
    list(APPEND found ${more})
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# The product's own sources (GCC builds) share precompiled standard headers:
# the ones most of them include, parsed once per build directory instead of
# once per source. Two donors, one for libraries (-fPIC) and one for programs
# (-fPIE), since the compiler takes a precompiled header only with the flags it
# was made with; the compiles carry -Winvalid-pch, which would warn. A target
# with flags of its own (compile options, a visibility preset) or a
# precompiled header of its own (the test programs, cmake/TorvexTesting.cmake)
# keeps them. TORVEX_PCH=OFF builds without, to see that each source includes
# what it uses.
#   GCC 12 forgets, in a precompiled header, the regions where the standard
# headers silence their own false warnings (char_traits.h turns off
# -Warray-bounds and -Wstringop-overflow around its copies): an optimised
# compile of a source that appends to strings in some ways then warns inside
# char_traits.h. Such a source compiles without the shared header, in
# TORVEX_PCH_SKIP (paths under the source tree), so that every warning stays on.
option(TORVEX_PCH "Product sources share precompiled standard headers" ON)
set(TORVEX_PCH_HEADERS
  <algorithm> <array> <atomic> <chrono> <cstring> <fstream> <functional> <map> <memory>
  <mutex> <optional> <set> <sstream> <string> <thread> <unordered_map> <vector>)
set(TORVEX_PCH_SKIP
  deploy/machine.cpp deploy/sysinfo.cpp framework/helpers.cpp sim/health/asic_model.cpp
  sim/host/facts.cpp sim/host/host.cpp storage/agents/zagided/ide_agent.cpp tools/torvexheld/held.cpp)
list(TRANSFORM TORVEX_PCH_SKIP PREPEND ${CMAKE_SOURCE_DIR}/)
function(torvex_product_pch)
  if(NOT TORVEX_PCH OR NOT CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    return()
  endif()
  torvex_all_targets(${CMAKE_SOURCE_DIR} targets)
  get_directory_property(common DIRECTORY ${CMAKE_SOURCE_DIR} COMPILE_OPTIONS)
  add_library(torvex_pch_lib OBJECT ${CMAKE_SOURCE_DIR}/cmake/pch.cpp)
  add_library(torvex_pch_exe OBJECT ${CMAKE_SOURCE_DIR}/cmake/pch.cpp)
  set_target_properties(torvex_pch_exe PROPERTIES POSITION_INDEPENDENT_CODE OFF)
  target_compile_options(torvex_pch_exe PRIVATE ${CMAKE_CXX_COMPILE_OPTIONS_PIE})
  foreach(donor torvex_pch_lib torvex_pch_exe)
    target_precompile_headers(${donor} PRIVATE ${TORVEX_PCH_HEADERS})
  endforeach()
  foreach(t ${targets})
    get_target_property(type ${t} TYPE)
    get_target_property(options ${t} COMPILE_OPTIONS)
    get_target_property(visibility ${t} CXX_VISIBILITY_PRESET)
    get_target_property(pch ${t} PRECOMPILE_HEADERS)
    get_target_property(reuse ${t} PRECOMPILE_HEADERS_REUSE_FROM)
    get_target_property(pic ${t} POSITION_INDEPENDENT_CODE)
    if(NOT options STREQUAL common OR visibility OR pch OR reuse OR NOT pic)
      continue()
    endif()
    if(type STREQUAL "EXECUTABLE")
      target_precompile_headers(${t} REUSE_FROM torvex_pch_exe)
    elseif(type MATCHES "^(STATIC|SHARED|MODULE|OBJECT)_LIBRARY$")
      target_precompile_headers(${t} REUSE_FROM torvex_pch_lib)
    else()
      continue()
    endif()
    get_target_property(dir ${t} SOURCE_DIR)
    get_target_property(sources ${t} SOURCES)
    foreach(src ${sources})
      cmake_path(ABSOLUTE_PATH src BASE_DIRECTORY ${dir} NORMALIZE)
      if(src IN_LIST TORVEX_PCH_SKIP)
        set_source_files_properties(${src} TARGET_DIRECTORY ${t} PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
      endif()
    endforeach()
  endforeach()
endfunction()
