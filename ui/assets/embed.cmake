# The pages' files (stylesheets, the live script, fonts, marks, icons and
# share cards) compiled into the library: every file under assets/files/,
# regenerated when one of them changes.
set(hx_ui_files_root ${CMAKE_CURRENT_SOURCE_DIR}/assets/files)
file(GLOB_RECURSE hx_ui_files CONFIGURE_DEPENDS ${hx_ui_files_root}/*)
set(hx_ui_embedded ${CMAKE_CURRENT_BINARY_DIR}/generated/ui/embedded_files.cpp)
add_custom_command(
  OUTPUT ${hx_ui_embedded}
  COMMAND ${CMAKE_COMMAND} -DROOT=${hx_ui_files_root} -DOUT=${hx_ui_embedded}
          -P ${CMAKE_CURRENT_SOURCE_DIR}/assets/embed_files.cmake
  DEPENDS ${hx_ui_files} ${CMAKE_CURRENT_SOURCE_DIR}/assets/embed_files.cmake
  COMMENT "Embedding the web pages' files")
target_sources(halvorix_ui PRIVATE ${hx_ui_embedded})
set_source_files_properties(${hx_ui_embedded} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
