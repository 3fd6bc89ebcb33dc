# One static library per area of src/, one GoogleTest binary per area under tests/, and one
# benchmark binary per area under bench/. Sources are globbed so that adding a file needs no
# edit here; CONFIGURE_DEPENDS re-runs the glob at build time.

set(VANTREL_PCH_STD
    <algorithm> <array> <chrono> <cstdint> <expected> <functional> <map> <memory> <optional>
    <span> <string> <string_view> <tuple> <unordered_map> <utility> <variant> <vector>
    <fmt/format.h> <boost/json/value.hpp>)
set(VANTREL_PCH_ASIO ${VANTREL_PCH_STD}
    <boost/asio/awaitable.hpp> <boost/asio/co_spawn.hpp> <boost/asio/io_context.hpp>
    <boost/asio/steady_timer.hpp> <boost/asio/thread_pool.hpp> <boost/asio/use_awaitable.hpp>
    <boost/asio/experimental/awaitable_operators.hpp> <boost/asio/experimental/concurrent_channel.hpp>)

# Every target links the same common libraries, so that all of them compile with the same
# definitions and can share the precompiled headers.
set(VANTREL_COMMON_DEPS Boost::headers Boost::json fmt::fmt spdlog::spdlog Threads::Threads)

# Two shared precompiled headers: the standard library with Boost.JSON for records and
# parsers, and the same with Asio for the code that runs services and processes.
add_library(vantrel_pch_std STATIC ${CMAKE_CURRENT_LIST_DIR}/pch.cpp)
target_link_libraries(vantrel_pch_std PUBLIC ${VANTREL_COMMON_DEPS})
target_precompile_headers(vantrel_pch_std PRIVATE ${VANTREL_PCH_STD})
add_library(vantrel_pch_asio STATIC ${CMAKE_CURRENT_LIST_DIR}/pch.cpp)
target_link_libraries(vantrel_pch_asio PUBLIC ${VANTREL_COMMON_DEPS})
target_precompile_headers(vantrel_pch_asio PRIVATE ${VANTREL_PCH_ASIO})

add_library(vantrel_test_support INTERFACE)
target_include_directories(vantrel_test_support INTERFACE ${PROJECT_SOURCE_DIR}/tests)
target_link_libraries(vantrel_test_support INTERFACE GTest::gtest GTest::gmock GTest::gtest_main)

function(vantrel_area name)
  cmake_parse_arguments(A "" "DIR;PCH" "DEPS;EXCLUDE" ${ARGN})
  set(src_dir ${PROJECT_SOURCE_DIR}/src/${A_DIR})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${src_dir}/*.cpp)
  file(GLOB_RECURSE test_srcs CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tests/${A_DIR}/*.cpp)
  file(GLOB_RECURSE bench_srcs CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/bench/${A_DIR}/*.cpp)
  foreach(ex IN LISTS A_EXCLUDE)
    list(FILTER srcs EXCLUDE REGEX "^${PROJECT_SOURCE_DIR}/src/${ex}/")
    list(FILTER test_srcs EXCLUDE REGEX "^${PROJECT_SOURCE_DIR}/tests/${ex}/")
    list(FILTER bench_srcs EXCLUDE REGEX "^${PROJECT_SOURCE_DIR}/bench/${ex}/")
  endforeach()
  set(pch vantrel_pch_${A_PCH})

  if(srcs)
    add_library(vantrel_${name} STATIC ${srcs})
    target_precompile_headers(vantrel_${name} REUSE_FROM ${pch})
  else()
    add_library(vantrel_${name} INTERFACE)
  endif()
  get_target_property(kind vantrel_${name} TYPE)
  if(kind STREQUAL "INTERFACE_LIBRARY")
    target_include_directories(vantrel_${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(vantrel_${name} INTERFACE ${A_DEPS} ${VANTREL_COMMON_DEPS})
  else()
    target_include_directories(vantrel_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(vantrel_${name} PUBLIC ${A_DEPS} ${VANTREL_COMMON_DEPS})
  endif()

  if(test_srcs)
    add_executable(test_${name} ${test_srcs})
    target_precompile_headers(test_${name} REUSE_FROM ${pch})
    target_link_libraries(test_${name} PRIVATE vantrel_${name} vantrel_test_support)
    set_target_properties(test_${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/tests)
    # One CTest entry per area: starting a sanitized binary once per test case costs more than
    # the tests themselves, and the binary's own output names every failing case.
    add_test(NAME ${name} COMMAND test_${name} --gtest_brief=1)
    set_tests_properties(${name} PROPERTIES LABELS "${name}" TIMEOUT 900)
  endif()

  if(bench_srcs)
    add_executable(bench_${name} ${bench_srcs})
    target_precompile_headers(bench_${name} REUSE_FROM ${pch})
    target_link_libraries(bench_${name} PRIVATE vantrel_${name} benchmark::benchmark benchmark::benchmark_main)
    set_target_properties(bench_${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
  endif()
endfunction()
