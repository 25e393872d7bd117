# The front-end packer: turns frontend/dist into constant tables compiled into the shell.
add_executable(pack_assets ${CMAKE_CURRENT_LIST_DIR}/pack_assets.cpp ${CMAKE_SOURCE_DIR}/host/src/assets.cpp
  ${CMAKE_SOURCE_DIR}/host/src/text.cpp)
target_include_directories(pack_assets PRIVATE ${CMAKE_SOURCE_DIR}/host/include)
target_link_libraries(pack_assets PRIVATE PkgConfig::BROTLI PkgConfig::LIBPNG OpenSSL::Crypto)

file(GLOB_RECURSE _frontend_dist_files CONFIGURE_DEPENDS ${VORN_FRONTEND_DIST}/*)
set(VORN_APP_ICON ${CMAKE_SOURCE_DIR}/icons/suite/icon.ico)
add_custom_command(
  OUTPUT ${VORN_GENERATED_DIR}/frontend_assets.cpp
  COMMAND pack_assets ${VORN_FRONTEND_DIST} ${VORN_APP_ICON} ${VORN_GENERATED_DIR}/frontend_assets.cpp
  DEPENDS pack_assets ${_frontend_dist_files} ${VORN_APP_ICON}
  COMMENT "Packing the front end"
  VERBATIM)
list(APPEND VORN_GENERATED_SOURCES ${VORN_GENERATED_DIR}/frontend_assets.cpp)
