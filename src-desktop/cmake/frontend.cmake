# The embedded front end: a host tool compresses every file of the front end's static export with
# Brotli and hashes its scripts, and writes a source that vantrel_lib compiles. The source is
# regenerated whenever a file of the export (or the tool) changes; CONFIGURE_DEPENDS re-runs the
# glob at build time, so added and removed files count too.

set(VANTREL_FRONTEND_DIR ${PROJECT_SOURCE_DIR}/../out)
cmake_path(NORMAL_PATH VANTREL_FRONTEND_DIR)
set(VANTREL_FRONTEND_SOURCE ${PROJECT_BINARY_DIR}/generated/lib/context/embedded_frontend.cpp)

# The tool compiles the script scanner it shares with the remote server's page policy into itself
# instead of linking the base library: a change elsewhere in base must not re-embed the front end.
add_executable(embed_frontend
               ${PROJECT_SOURCE_DIR}/tools/embed_frontend/main.cpp
               ${PROJECT_SOURCE_DIR}/src/base/html_scripts.cpp)
target_include_directories(embed_frontend PRIVATE ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(embed_frontend PRIVATE PkgConfig::BROTLI OpenSSL::Crypto)

file(GLOB_RECURSE vantrel_frontend_files CONFIGURE_DEPENDS LIST_DIRECTORIES false ${VANTREL_FRONTEND_DIR}/*)
if(NOT vantrel_frontend_files)
  message(FATAL_ERROR "The front end's export folder ${VANTREL_FRONTEND_DIR} is missing or empty")
endif()

add_custom_command(
  OUTPUT ${VANTREL_FRONTEND_SOURCE}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/generated/lib/context
  COMMAND embed_frontend ${VANTREL_FRONTEND_DIR} ${VANTREL_FRONTEND_SOURCE}
  DEPENDS embed_frontend ${vantrel_frontend_files}
  COMMENT "Embedding the front end from ${VANTREL_FRONTEND_DIR}"
  VERBATIM)
set_source_files_properties(${VANTREL_FRONTEND_SOURCE} PROPERTIES GENERATED ON SKIP_PRECOMPILE_HEADERS ON)
target_sources(vantrel_lib PRIVATE ${VANTREL_FRONTEND_SOURCE})

# The context reads the values the build fixes (src/main/build_config.hpp.in, configured there).
target_include_directories(vantrel_lib PRIVATE ${PROJECT_BINARY_DIR}/src/main/generated)

# The tests of the embedded pages read the export itself to check the embedded hashes independently.
if(TARGET test_lib)
  target_link_libraries(test_lib PRIVATE OpenSSL::Crypto)
  target_compile_definitions(test_lib PRIVATE VANTREL_FRONTEND_DIR="${VANTREL_FRONTEND_DIR}")
endif()

# The remote interface's page policy is checked against the exported page in Chromium.
if(TARGET test_remote_routes)
  target_compile_definitions(test_remote_routes PRIVATE VANTREL_FRONTEND_DIR="${VANTREL_FRONTEND_DIR}")
  set_tests_properties(remote_routes PROPERTIES RESOURCE_LOCK chromium)
endif()
