# The window's pictures are drawn at build time by our own generator and
# compiled into the Qt backend as resources under ":/velmorix/".
add_executable(velmorix-make-images ${CMAKE_CURRENT_LIST_DIR}/make_images.cpp)
# The pictures come from the portable generator both windows draw from.
target_link_libraries(velmorix-make-images PRIVATE velmorix_platform Qt6::Gui)

set(velmorix_image_dir ${CMAKE_CURRENT_BINARY_DIR}/images)
set(velmorix_image_names form1.ico image1.ico banner.jpg row.bmp picture.bmp)
list(TRANSFORM velmorix_image_names PREPEND ${velmorix_image_dir}/ OUTPUT_VARIABLE velmorix_image_files)
# The application icon for the desktop's icon theme, installed, not compiled in.
set(velmorix_icon_sizes 16 22 24 32 48 64 128 256)
set(velmorix_icon_files)
foreach(size IN LISTS velmorix_icon_sizes)
  list(APPEND velmorix_icon_files ${velmorix_image_dir}/velmorix-${size}.png)
endforeach()
add_custom_command(
  OUTPUT ${velmorix_image_files} ${velmorix_icon_files}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${velmorix_image_dir}
  COMMAND ${CMAKE_COMMAND} -E env QT_QPA_PLATFORM=offscreen $<TARGET_FILE:velmorix-make-images> ${velmorix_image_dir}
  DEPENDS velmorix-make-images
  COMMENT "Drawing the alert window's pictures"
  VERBATIM)
set_source_files_properties(${velmorix_image_files} ${velmorix_icon_files} PROPERTIES GENERATED TRUE)
add_custom_target(velmorix_icons ALL DEPENDS ${velmorix_icon_files})
add_dependencies(velmorix_platform_qt velmorix_icons)  # one run of the generator
foreach(size IN LISTS velmorix_icon_sizes)
  install(FILES ${velmorix_image_dir}/velmorix-${size}.png
    DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps RENAME velmorix.png)
endforeach()
qt_add_resources(velmorix_platform_qt velmorix_images
  PREFIX /velmorix
  BASE ${velmorix_image_dir}
  FILES ${velmorix_image_files})
