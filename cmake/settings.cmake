# Reads config/settings.<profile>.json once and generates the C++ header that
# compiles those settings in (tessary/settings.hpp). The front end reads the
# same file through Vite, so every host and key has one home.
set(TESSARY_SETTINGS_FILE "${PROJECT_SOURCE_DIR}/config/settings.${TESSARY_PROFILE}.json")
if(NOT EXISTS "${TESSARY_SETTINGS_FILE}")
  message(FATAL_ERROR "no settings for profile '${TESSARY_PROFILE}': ${TESSARY_SETTINGS_FILE}")
endif()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${TESSARY_SETTINGS_FILE}")
file(READ "${TESSARY_SETTINGS_FILE}" _settings_json)

set(_settings_body "")
string(JSON _count LENGTH "${_settings_json}")
math(EXPR _last "${_count} - 1")
foreach(_i RANGE ${_last})
  string(JSON _key MEMBER "${_settings_json}" ${_i})
  string(JSON _value GET "${_settings_json}" "${_key}")
  # camelCase key -> snake_case constant
  string(REGEX REPLACE "([A-Z])" "_\\1" _name "${_key}")
  string(TOLOWER "${_name}" _name)
  string(APPEND _settings_body "inline constexpr std::string_view ${_name} = R\"tessary(${_value})tessary\";\n")
endforeach()

set(TESSARY_GENERATED_DIR "${PROJECT_BINARY_DIR}/generated")
file(CONFIGURE OUTPUT "${TESSARY_GENERATED_DIR}/tessary/settings.hpp" CONTENT
"#pragma once
// Generated from config/settings.${TESSARY_PROFILE}.json; edit that file. The
// version is CMakeLists.txt's project() version, the one place it is written.
#include <string_view>

namespace tessary::settings {
${_settings_body}
inline constexpr std::string_view version = \"${PROJECT_VERSION}\";

#if defined(TESSARY_TEST_SEAMS)
inline constexpr bool test_seams = true;
#else
inline constexpr bool test_seams = false;
#endif
}  // namespace tessary::settings
")

add_library(tessary_settings INTERFACE)
target_include_directories(tessary_settings INTERFACE "${TESSARY_GENERATED_DIR}")
if(TESSARY_TEST_SEAMS)
  target_compile_definitions(tessary_settings INTERFACE TESSARY_TEST_SEAMS=1)
endif()
