# The configuration document config/app.json, embedded as a constant text (vorn::generated::app_config_json)
# so that the running program reads no configuration file.
set(_vorn_app_config ${CMAKE_SOURCE_DIR}/config/app.json)
configure_file(${CMAKE_CURRENT_LIST_DIR}/vorn_generated/app_config.hpp
               ${VORN_GENERATED_DIR}/vorn_generated/app_config.hpp COPYONLY)
add_custom_command(
  OUTPUT ${VORN_GENERATED_DIR}/app_config.cpp
  COMMAND ${CMAKE_COMMAND} -DINPUT=${_vorn_app_config} -DOUTPUT=${VORN_GENERATED_DIR}/app_config.cpp
          -DFUNCTION=vorn::generated::app_config_json
          -P ${CMAKE_CURRENT_LIST_DIR}/scripts/embed_text.cmake
  DEPENDS ${_vorn_app_config} ${CMAKE_CURRENT_LIST_DIR}/scripts/embed_text.cmake
  COMMENT "Embedding config/app.json"
  VERBATIM)
list(APPEND VORN_GENERATED_SOURCES ${VORN_GENERATED_DIR}/app_config.cpp)
