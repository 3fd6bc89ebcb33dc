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
# The fake forge serves HTTPS with a test CA made at run time.
# The fake forge (a Beast server over TLS, slow to compile) is built once and linked by every test
# binary, benchmark and the server program that uses it.
add_library(vantrel_fake_forge STATIC ${PROJECT_SOURCE_DIR}/tests/support/fake_forge.cpp
            ${PROJECT_SOURCE_DIR}/tests/support/fake_forge_server.cpp ${PROJECT_SOURCE_DIR}/tests/support/fake_forge_exchange.cpp
            ${PROJECT_SOURCE_DIR}/tests/support/fake_forge_read.cpp ${PROJECT_SOURCE_DIR}/tests/support/fake_forge_write.cpp
            ${PROJECT_SOURCE_DIR}/tests/support/fake_forge_pki.cpp
            ${PROJECT_SOURCE_DIR}/tests/support/fake_forge_scenario.cpp
            ${PROJECT_SOURCE_DIR}/tests/support/fake_provider.cpp)
target_include_directories(vantrel_fake_forge PUBLIC ${PROJECT_SOURCE_DIR}/tests)
target_link_libraries(vantrel_fake_forge PUBLIC Boost::headers Boost::json fmt::fmt OpenSSL::SSL OpenSSL::Crypto
                      Threads::Threads)
target_link_libraries(vantrel_test_support INTERFACE vantrel_fake_forge GTest::gtest GTest::gmock GTest::gtest_main
                      OpenSSL::SSL OpenSSL::Crypto)

# Every test file (*_test.cpp) holds its code in a namespace named after its path below tests/
# ("/" and "." made "_", without ".cpp": tests/git/status_test.cpp opens "namespace
# git_status_test {"), so that test files can share a compilation unit without their file-local
# names meeting. The namespace closes with "}  // namespace <name>" after the last test.
function(vantrel_check_test_namespaces)
  set(files ${ARGN})
  list(FILTER files INCLUDE REGEX "_test\\.cpp$")
  foreach(file IN LISTS files)
    file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR}/tests ${file})
    string(REGEX REPLACE "\\.cpp$" "" rel ${rel})
    string(MAKE_C_IDENTIFIER ${rel} ns)
    file(STRINGS ${file} marks REGEX "^(namespace ${ns} {|}  // namespace ${ns}|TEST(_F|_P)?\\()")
    list(FIND marks "namespace ${ns} {" opened)
    list(POP_BACK marks last)
    if(opened EQUAL -1 OR NOT last STREQUAL "}  // namespace ${ns}")
      message(FATAL_ERROR "${file}: its code, tests included, belongs in \"namespace ${ns} {\"")
    endif()
  endforeach()
endfunction()

# vantrel_area(name DIR dir [SOURCES entry...] [EXCLUDE dir-or-file...] [TESTS area] [SHARDS n] PCH std|asio DEPS dep...)
#
# SOURCES narrows the library to part of DIR: each entry is a folder of DIR (every .cpp below it) or
# a glob of files relative to DIR ("*.cpp" for DIR's own files). Without it the library is all of DIR.
#
# TESTS names the area whose test binary holds this library's tests, so that the libraries of one
# folder share one binary and a large sanitized binary is linked once. That area is declared last:
# it builds one test binary (and one benchmark binary) from everything under tests/DIR and bench/DIR,
# links itself (and so every library below it), and checks that the libraries which named it and
# itself together hold each .cpp under DIR exactly once, so that a new folder cannot go unbuilt.
#
# SHARDS splits the area's test binary into that many CTest entries (GoogleTest's sharding), for a
# binary whose tests mostly wait on child processes: the shards then wait side by side.
function(vantrel_area name)
  cmake_parse_arguments(A "" "DIR;PCH;TESTS;SHARDS" "DEPS;EXCLUDE;SOURCES" ${ARGN})
  set(src_dir ${PROJECT_SOURCE_DIR}/src/${A_DIR})
  if(A_SOURCES)
    set(srcs)
    foreach(entry IN LISTS A_SOURCES)
      if(IS_DIRECTORY ${src_dir}/${entry})
        file(GLOB_RECURSE found CONFIGURE_DEPENDS ${src_dir}/${entry}/*.cpp)
      else()
        # A folder or file that does not exist yet is a part of the area not started: it adds
        # nothing. The check below still finds any source of DIR that no library builds.
        file(GLOB found CONFIGURE_DEPENDS ${src_dir}/${entry})
      endif()
      list(APPEND srcs ${found})
    endforeach()
  else()
    file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${src_dir}/*.cpp)
  endif()
  if(NOT A_TESTS)
    set(A_TESTS ${name})
  endif()
  set(test_srcs)
  set(bench_srcs)
  if(A_TESTS STREQUAL name)
    file(GLOB_RECURSE test_srcs CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tests/${A_DIR}/*.cpp)
    file(GLOB_RECURSE bench_srcs CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/bench/${A_DIR}/*.cpp)
  endif()
  foreach(ex IN LISTS A_EXCLUDE)
    list(FILTER srcs EXCLUDE REGEX "^${PROJECT_SOURCE_DIR}/src/${ex}(/|$)")
    list(FILTER test_srcs EXCLUDE REGEX "^${PROJECT_SOURCE_DIR}/tests/${ex}/")
    list(FILTER bench_srcs EXCLUDE REGEX "^${PROJECT_SOURCE_DIR}/bench/${ex}/")
  endforeach()

  # Every source of DIR in exactly one of the libraries that share a test binary.
  set_property(GLOBAL APPEND PROPERTY VANTREL_SHARED_SOURCES_${A_TESTS} ${srcs})
  get_property(shared GLOBAL PROPERTY VANTREL_SHARED_SOURCES_${A_TESTS})
  if(A_TESTS STREQUAL name AND NOT shared STREQUAL srcs)
    file(GLOB_RECURSE all CONFIGURE_DEPENDS ${src_dir}/*.cpp)
    foreach(ex IN LISTS A_EXCLUDE)
      list(FILTER all EXCLUDE REGEX "^${PROJECT_SOURCE_DIR}/src/${ex}(/|$)")
    endforeach()
    set(unique ${shared})
    list(REMOVE_DUPLICATES unique)
    list(LENGTH shared shared_count)
    list(LENGTH unique unique_count)
    if(NOT shared_count EQUAL unique_count)
      message(FATAL_ERROR "vantrel_area(${name}): a source of ${A_DIR} is in two of its libraries")
    endif()
    list(REMOVE_ITEM all ${shared})
    if(all)
      message(FATAL_ERROR "vantrel_area(${name}): in none of the libraries of ${A_DIR}: ${all}")
    endif()
  endif()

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
    vantrel_check_test_namespaces(${test_srcs})
    add_executable(test_${name} ${test_srcs})
    target_precompile_headers(test_${name} REUSE_FROM ${pch})
    # Test files compile six to a unit: most of a test file's cost is the headers it shares with
    # its neighbours. Each file keeps its names in its own namespace (checked above), so that in a
    # shared unit no file's helper can take another file's call.
    set_target_properties(test_${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 6)
    # A fixture's .cpp defines what its header declares, in the header's namespace; it compiles alone.
    set(fixtures ${test_srcs})
    list(FILTER fixtures EXCLUDE REGEX "_test\\.cpp$")
    if(fixtures)
      set_source_files_properties(${fixtures} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    endif()
    target_compile_options(test_${name} PRIVATE -Wno-subobject-linkage)
    target_link_libraries(test_${name} PRIVATE vantrel_${name} vantrel_test_support)
    set_target_properties(test_${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/tests)
    # One CTest entry per area: starting a sanitized binary once per test case costs more than
    # the tests themselves, and the binary's own output names every failing case.
    if(A_SHARDS)
      math(EXPR last "${A_SHARDS} - 1")
      foreach(shard RANGE ${last})
        add_test(NAME ${name}_${shard} COMMAND test_${name} --gtest_brief=1)
        set_tests_properties(${name}_${shard} PROPERTIES LABELS "${name}" TIMEOUT 900
                             ENVIRONMENT "GTEST_TOTAL_SHARDS=${A_SHARDS};GTEST_SHARD_INDEX=${shard}")
      endforeach()
    else()
      add_test(NAME ${name} COMMAND test_${name} --gtest_brief=1)
      set_tests_properties(${name} PROPERTIES LABELS "${name}" TIMEOUT 900)
    endif()
  endif()

  if(bench_srcs)
    add_executable(bench_${name} ${bench_srcs})
    target_precompile_headers(bench_${name} REUSE_FROM ${pch})
    target_link_libraries(bench_${name} PRIVATE vantrel_${name} vantrel_fake_forge benchmark::benchmark
                          benchmark::benchmark_main)
    set_target_properties(bench_${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
  endif()
endfunction()
