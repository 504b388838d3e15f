# Stages the web interface at build time (scripts/stage_web.mjs): the page's files, app.js bundled
# from web/src, the libraries and the fonts from node_modules. CMake never calls npm: the setup
# script installs node_modules (npm ci).
#
# Defines CORVANE_WEB_STAGED (the staged folder) and CORVANE_WEB_STAMP (touched after each staging).

find_program(CORVANE_NODE node)
if(NOT CORVANE_NODE)
  message(FATAL_ERROR "node is missing: run scripts/setup.sh")
endif()
if(NOT EXISTS ${CMAKE_SOURCE_DIR}/node_modules/esbuild/package.json)
  message(FATAL_ERROR "node_modules is missing: run scripts/setup.sh")
endif()

set(CORVANE_WEB_STAGED ${CMAKE_BINARY_DIR}/web)
set(CORVANE_WEB_STAMP ${CMAKE_BINARY_DIR}/web.stamp)
file(GLOB_RECURSE CORVANE_WEB_SOURCES CONFIGURE_DEPENDS LIST_DIRECTORIES false ${CMAKE_SOURCE_DIR}/web/*)
add_custom_command(
  OUTPUT ${CORVANE_WEB_STAMP}
  COMMAND ${CORVANE_NODE} ${CMAKE_SOURCE_DIR}/scripts/stage_web.mjs ${CMAKE_SOURCE_DIR}/web
          ${CMAKE_SOURCE_DIR}/node_modules ${CORVANE_WEB_STAGED}
  COMMAND ${CMAKE_COMMAND} -E touch ${CORVANE_WEB_STAMP}
  DEPENDS ${CORVANE_WEB_SOURCES} ${CMAKE_SOURCE_DIR}/scripts/stage_web.mjs ${CMAKE_SOURCE_DIR}/package-lock.json
  COMMENT "Staging the web interface"
  VERBATIM)
