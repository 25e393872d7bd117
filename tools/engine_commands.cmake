# The engines' commands: config/engine-commands.json -> each engine's typed command table on the page,
# frontend/modules/<module>/commands.generated.ts, rewritten in the source tree whenever the declaration
# changes (the page builds without CMake, so they are kept in git). The engines' own command tables are
# checked against the same file by tests/sidecars/engine_commands_test.cpp.
set(VORN_ENGINE_COMMANDS_JSON ${CMAKE_SOURCE_DIR}/config/engine-commands.json)
set(VORN_ENGINE_COMMANDS_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/scripts/gen_engine_commands.cmake)
add_custom_command(
  OUTPUT ${VORN_GENERATED_DIR}/engine_commands_ts.stamp
  COMMAND ${CMAKE_COMMAND} -DINPUT=${VORN_ENGINE_COMMANDS_JSON} -DFRONTEND=${CMAKE_SOURCE_DIR}/frontend -P ${VORN_ENGINE_COMMANDS_SCRIPT}
  COMMAND ${CMAKE_COMMAND} -E touch ${VORN_GENERATED_DIR}/engine_commands_ts.stamp
  DEPENDS ${VORN_ENGINE_COMMANDS_JSON} ${VORN_ENGINE_COMMANDS_SCRIPT}
  COMMENT "Generating the page's engine command tables"
  VERBATIM)
add_custom_target(vorn_engine_commands_ts ALL DEPENDS ${VORN_GENERATED_DIR}/engine_commands_ts.stamp)
