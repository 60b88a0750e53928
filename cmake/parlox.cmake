# parlox_library(<target> [DIRS <folders...>] DEPS <targets...>)
# Builds every .cpp of the current directory (or of the listed sub-folders) except *_test.cpp
# and *_main.cpp into <target>, and every *_test.cpp into <target>_tests, run by ctest with the
# label <target>_tests. New files are picked up at the next build without editing any CMakeLists.
# A build leaves out the test programs named in PARLOX_SKIP_TESTS (they run in another preset).
set(PARLOX_SKIP_TESTS "" CACHE STRING "Test programs this build leaves out")

# Linked into every test program as an object (nothing refers to it), compiled once for all.
add_library(parlox_test_main OBJECT ${PROJECT_SOURCE_DIR}/testkit/log_registry_main.cpp)
target_link_libraries(parlox_test_main PUBLIC spdlog::spdlog)

# parlox_precompile(<target> [TEST] [ASIO] [JSON])
# Most of a translation unit's compile time at -O0 goes to parsing the standard library, fmt,
# Asio, nlohmann's JSON and GoogleTest again; with PARLOX_PCH (the sanitized presets) each
# library and test program parses them once, into a precompiled header its sources start from.
# ASIO adds Asio's coroutines and spdlog, JSON nlohmann's JSON, TEST GoogleTest and all of these.
option(PARLOX_PCH "Precompile the third-party headers of each library and test program" OFF)
if(PARLOX_PCH)
  # The same precompiled header for the same inputs, so that ccache can reuse what it built.
  add_compile_options("SHELL:-Xclang -fno-pch-timestamp")
endif()
function(parlox_precompile target)
  if(NOT PARLOX_PCH)
    return()
  endif()
  cmake_parse_arguments(ARG "TEST;ASIO;JSON" "" "" ${ARGN})
  set(headers <algorithm> <chrono> <expected> <filesystem> <fstream> <functional> <map> <memory>
              <optional> <string> <string_view> <thread> <variant> <vector> <fmt/format.h>)
  if(ARG_JSON OR ARG_ASIO OR ARG_TEST)
    list(APPEND headers <nlohmann/json.hpp>)
  endif()
  if(ARG_ASIO OR ARG_TEST)
    list(APPEND headers <boost/asio/awaitable.hpp> <boost/asio/co_spawn.hpp>
                <boost/asio/io_context.hpp> <boost/asio/steady_timer.hpp>
                <boost/asio/this_coro.hpp> <boost/asio/use_awaitable.hpp> <spdlog/spdlog.h>)
  endif()
  if(ARG_TEST)
    list(APPEND headers <gtest/gtest.h> <gmock/gmock.h>)
  endif()
  target_precompile_headers(${target} PRIVATE ${headers})
endfunction()

# parlox_unity(<target> <sources...>)
# With PARLOX_UNITY (the sanitized presets) a target's sources are compiled a few to a
# translation unit: at -O0 most of a unit's time goes to instantiating and emitting the same
# templates of Asio, JSON and fmt again, once per unit. Sources that define a constant of the same
# name at file scope (the k-names each file keeps to itself) go to different units; every other
# name a file keeps to itself is unique within its library or test program.
option(PARLOX_UNITY "Compile each library and test program a few sources to a unit" OFF)
set(PARLOX_UNITY_SIZE 8)
function(parlox_unity target)
  if(NOT PARLOX_UNITY)
    return()
  endif()
  set(units 0)
  foreach(src IN LISTS ARGN)
    file(STRINGS "${src}" definitions
         REGEX "^(static |inline )?(constexpr|const) .*[ *&]k[A-Z][A-Za-z0-9_]* *(=|\\{|\\[)")
    set(names "")
    foreach(definition IN LISTS definitions)
      string(REGEX MATCH "[ *&]k[A-Z][A-Za-z0-9_]* *(=|\\{|\\[)" name "${definition}")
      string(REGEX REPLACE "^[ *&](k[A-Za-z0-9_]*).*" "\\1" name "${name}")
      list(APPEND names "${name}")
    endforeach()
    # The first unit with room and none of these names, else a new one.
    set(unit 0)
    while(TRUE)
      if(unit EQUAL units)
        math(EXPR units "${units} + 1")
        set(size_${unit} 0)
        set(names_${unit} "")
      endif()
      set(fits TRUE)
      if(NOT size_${unit} LESS PARLOX_UNITY_SIZE)
        set(fits FALSE)
      endif()
      foreach(name IN LISTS names)
        if(name IN_LIST names_${unit})
          set(fits FALSE)
        endif()
      endforeach()
      if(fits)
        break()
      endif()
      math(EXPR unit "${unit} + 1")
    endwhile()
    math(EXPR size_${unit} "${size_${unit}} + 1")
    list(APPEND names_${unit} ${names})
    set_source_files_properties("${src}" PROPERTIES UNITY_GROUP "${target}_${unit}")
  endforeach()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP)
endfunction()

function(parlox_library target)
  cmake_parse_arguments(ARG "" "" "DIRS;DEPS;TEST_DEPS" ${ARGN})
  if(NOT ARG_DIRS)
    set(ARG_DIRS ".")
  endif()
  set(all_sources "")
  foreach(dir IN LISTS ARG_DIRS)
    file(GLOB dir_sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*.cpp")
    list(APPEND all_sources ${dir_sources})
  endforeach()
  set(lib_sources "")
  set(test_sources "")
  foreach(src IN LISTS all_sources)
    if(src MATCHES "_test\\.cpp$")
      list(APPEND test_sources "${src}")
    elseif(NOT src MATCHES "_main\\.cpp$")
      list(APPEND lib_sources "${src}")
    endif()
  endforeach()

  if(lib_sources)
    add_library(${target} STATIC ${lib_sources})
    parlox_unity(${target} ${lib_sources})
    target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${target} PUBLIC ${ARG_DEPS})
    # The libraries on Asio precompile its headers, those on nlohmann's JSON that one.
    set(pch_sets "")
    foreach(dep parlox_asio parlox_async parlox_client)
      if(dep IN_LIST ARG_DEPS)
        set(pch_sets ASIO)
      endif()
    endforeach()
    if(nlohmann_json::nlohmann_json IN_LIST ARG_DEPS)
      list(APPEND pch_sets JSON)
    endif()
    parlox_precompile(${target} ${pch_sets})
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${target} INTERFACE ${ARG_DEPS})
  endif()

  if(test_sources AND NOT ${target}_tests IN_LIST PARLOX_SKIP_TESTS)
    add_executable(${target}_tests ${test_sources})
    parlox_unity(${target}_tests ${test_sources})
    target_link_libraries(${target}_tests PRIVATE ${target} ${ARG_TEST_DEPS} parlox_testkit
                          parlox_test_main GTest::gmock GTest::gtest_main)
    parlox_precompile(${target}_tests TEST)
    gtest_discover_tests(${target}_tests DISCOVERY_MODE PRE_TEST
                         WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
                         PROPERTIES TIMEOUT 300 LABELS ${target}_tests)
  endif()
endfunction()

# parlox_dependency(<name> SHARED <items...> [STATIC <items...>])
# Defines the interface target <name>: the SHARED items for every target but those whose
# property PARLOX_STATIC_DEPS is ON, which link the STATIC items (when given) in their place,
# at the same position on the link line.
function(parlox_dependency name)
  cmake_parse_arguments(ARG "" "" "SHARED;STATIC" ${ARGN})
  add_library(${name} INTERFACE)
  if(NOT ARG_STATIC)
    target_link_libraries(${name} INTERFACE ${ARG_SHARED})
    return()
  endif()
  set(static "$<BOOL:$<TARGET_PROPERTY:PARLOX_STATIC_DEPS>>")
  foreach(item IN LISTS ARG_SHARED)
    target_link_libraries(${name} INTERFACE "$<$<NOT:${static}>:${item}>")
  endforeach()
  foreach(item IN LISTS ARG_STATIC)
    target_link_libraries(${name} INTERFACE "$<${static}:${item}>")
  endforeach()
endfunction()
