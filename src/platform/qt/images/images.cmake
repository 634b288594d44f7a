# The window's pictures are drawn at build time by our own generator and
# compiled into the Qt backend as resources under ":/velmorix/".
add_executable(velmorix-make-images ${CMAKE_CURRENT_LIST_DIR}/make_images.cpp)
target_link_libraries(velmorix-make-images PRIVATE velmorix_options Qt6::Gui)

set(velmorix_image_dir ${CMAKE_CURRENT_BINARY_DIR}/images)
set(velmorix_image_names form1.ico image1.ico banner.jpg row.bmp picture.bmp)
list(TRANSFORM velmorix_image_names PREPEND ${velmorix_image_dir}/ OUTPUT_VARIABLE velmorix_image_files)
add_custom_command(
  OUTPUT ${velmorix_image_files}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${velmorix_image_dir}
  COMMAND ${CMAKE_COMMAND} -E env QT_QPA_PLATFORM=offscreen $<TARGET_FILE:velmorix-make-images> ${velmorix_image_dir}
  DEPENDS velmorix-make-images
  COMMENT "Drawing the alert window's pictures"
  VERBATIM)
set_source_files_properties(${velmorix_image_files} PROPERTIES GENERATED TRUE)
qt_add_resources(velmorix_platform_qt velmorix_images
  PREFIX /velmorix
  BASE ${velmorix_image_dir}
  FILES ${velmorix_image_files})
