# The permission resolver: config/permissions/*.json + config/capabilities/main.json -> constant tables
# (acl_tables.cpp, vorn::generated::acl_tables) and their JSON description (resolved_acl.json).
add_executable(resolve_acl ${CMAKE_CURRENT_LIST_DIR}/resolve_acl.cpp)
target_link_libraries(resolve_acl PRIVATE nlohmann_json::nlohmann_json)
# Tests run the resolver on fixture folders; they find it at <build>/tools/resolve_acl.
set_target_properties(resolve_acl PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tools)

configure_file(${CMAKE_CURRENT_LIST_DIR}/vorn_generated/acl_tables.hpp
               ${VORN_GENERATED_DIR}/vorn_generated/acl_tables.hpp COPYONLY)
file(GLOB _vorn_acl_inputs CONFIGURE_DEPENDS
  ${CMAKE_SOURCE_DIR}/config/permissions/*.json
  ${CMAKE_SOURCE_DIR}/config/capabilities/*.json)
add_custom_command(
  OUTPUT ${VORN_GENERATED_DIR}/acl_tables.cpp ${VORN_GENERATED_DIR}/resolved_acl.json
  COMMAND resolve_acl
          --permissions ${CMAKE_SOURCE_DIR}/config/permissions
          --capability ${CMAKE_SOURCE_DIR}/config/capabilities/main.json
          --platform linux
          --cpp ${VORN_GENERATED_DIR}/acl_tables.cpp
          --json ${VORN_GENERATED_DIR}/resolved_acl.json
  DEPENDS resolve_acl ${_vorn_acl_inputs}
  COMMENT "Resolving the permission tables"
  VERBATIM)
list(APPEND VORN_GENERATED_SOURCES ${VORN_GENERATED_DIR}/acl_tables.cpp)
