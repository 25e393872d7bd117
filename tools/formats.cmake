# The formats vocabulary: config/formats.json -> constant tables (formats.cpp, vorn::formats, in the
# library vorn_formats), and the page's copy frontend/formats/formats.generated.ts, rewritten in the
# source tree whenever the data file changes (the page builds without CMake, so it is kept in git).
# The Explorer command library generates its UTF-16 tables itself (explorer-command/CMakeLists.txt).
set(VORN_FORMATS_JSON ${CMAKE_SOURCE_DIR}/config/formats.json)
set(VORN_FORMATS_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/scripts/gen_formats.cmake)
configure_file(${CMAKE_CURRENT_LIST_DIR}/vorn_generated/formats.hpp
               ${VORN_GENERATED_DIR}/vorn_generated/formats.hpp COPYONLY)
configure_file(${CMAKE_CURRENT_LIST_DIR}/vorn_generated/content_check.hpp
               ${VORN_GENERATED_DIR}/vorn_generated/content_check.hpp COPYONLY)
add_custom_command(
  OUTPUT ${VORN_GENERATED_DIR}/formats.cpp
  COMMAND ${CMAKE_COMMAND} -DINPUT=${VORN_FORMATS_JSON} -DMODE=cpp -DOUTPUT=${VORN_GENERATED_DIR}/formats.cpp
          -P ${VORN_FORMATS_SCRIPT}
  DEPENDS ${VORN_FORMATS_JSON} ${VORN_FORMATS_SCRIPT}
  COMMENT "Generating the formats tables"
  VERBATIM)
add_library(vorn_formats STATIC ${VORN_GENERATED_DIR}/formats.cpp)
target_include_directories(vorn_formats PUBLIC ${VORN_GENERATED_DIR})

set(_vorn_formats_ts ${CMAKE_SOURCE_DIR}/frontend/formats/formats.generated.ts)
add_custom_command(
  OUTPUT ${VORN_GENERATED_DIR}/formats_ts.stamp
  COMMAND ${CMAKE_COMMAND} -DINPUT=${VORN_FORMATS_JSON} -DMODE=ts -DOUTPUT=${_vorn_formats_ts} -P ${VORN_FORMATS_SCRIPT}
  COMMAND ${CMAKE_COMMAND} -E touch ${VORN_GENERATED_DIR}/formats_ts.stamp
  DEPENDS ${VORN_FORMATS_JSON} ${VORN_FORMATS_SCRIPT}
  COMMENT "Generating the page's formats tables"
  VERBATIM)
add_custom_target(vorn_formats_ts ALL DEPENDS ${VORN_GENERATED_DIR}/formats_ts.stamp)
