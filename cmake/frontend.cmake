# Builds the front end with Vite (type checking is a test step: scripts/test) into <build>/dist and turns every file of it
# into the embedded asset table (brotli-compressed, looked up by a perfect hash).
find_program(NPX_EXECUTABLE npx REQUIRED)

file(GLOB_RECURSE TESSARY_WEB_SOURCES CONFIGURE_DEPENDS
  "${PROJECT_SOURCE_DIR}/web/*.ts" "${PROJECT_SOURCE_DIR}/web/*.html"
  "${PROJECT_SOURCE_DIR}/web/*.css" "${PROJECT_SOURCE_DIR}/web/*.svg"
  "${PROJECT_SOURCE_DIR}/web/*.png")
list(FILTER TESSARY_WEB_SOURCES EXCLUDE REGEX "\\.test\\.ts$")

set(TESSARY_DIST_DIR "${PROJECT_BINARY_DIR}/dist")
set(TESSARY_DIST_STAMP "${PROJECT_BINARY_DIR}/dist.stamp")
add_custom_command(
  OUTPUT "${TESSARY_DIST_STAMP}"
  COMMAND ${CMAKE_COMMAND} -E env TESSARY_PROFILE=${TESSARY_PROFILE}
          ${NPX_EXECUTABLE} --no-install vite build --bypass-lock --logLevel warn --outDir "${TESSARY_DIST_DIR}"
  COMMAND ${CMAKE_COMMAND} -E touch "${TESSARY_DIST_STAMP}"
  WORKING_DIRECTORY "${PROJECT_SOURCE_DIR}"
  DEPENDS ${TESSARY_WEB_SOURCES} "${TESSARY_SETTINGS_FILE}"
          "${PROJECT_SOURCE_DIR}/vite.config.ts" "${PROJECT_SOURCE_DIR}/tsconfig.json"
          "${PROJECT_SOURCE_DIR}/package-lock.json"
  COMMENT "Building the front end (Vite)"
  VERBATIM)
add_custom_target(tessary_frontend DEPENDS "${TESSARY_DIST_STAMP}")
