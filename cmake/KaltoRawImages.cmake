# Pictures prepared when the program is built (tools/prescale-image.cpp): stored as raw pixels, so
# that start-up copies them instead of decoding PNGs (and loading every image format plugin that a
# PNG read asks).
add_executable(kalto_prescale_image ${PROJECT_SOURCE_DIR}/tools/prescale-image.cpp)
target_link_libraries(kalto_prescale_image PRIVATE Qt6::Gui kalto_options)

# DIR/NAME.argb: SOURCE as raw pixels, scaled to WIDTH (0: as it is), cropped with CROP.
function(kalto_raw_image dir name source width)
  file(MAKE_DIRECTORY ${dir})
  add_custom_command(OUTPUT ${dir}/${name}.argb
    COMMAND kalto_prescale_image ${source} ${dir}/${name}.argb ${width} ${ARGN}
    DEPENDS kalto_prescale_image ${source} VERBATIM)
endfunction()

# A resource file of the raw pictures in DIR under PREFIX, stored uncompressed so that they are
# read in place; its sources go to OUT.
function(kalto_raw_resources out dir name prefix)
  set(qrc "<!DOCTYPE RCC>\n<RCC version=\"1.0\">\n  <qresource prefix=\"${prefix}\">\n")
  foreach(file IN LISTS ARGN)
    string(APPEND qrc "    <file compression-algorithm=\"none\">${file}</file>\n")
    set_source_files_properties(${dir}/${file} PROPERTIES GENERATED TRUE)
  endforeach()
  string(APPEND qrc "  </qresource>\n</RCC>\n")
  file(WRITE ${dir}/${name}.qrc "${qrc}")
  qt6_add_resources(sources ${dir}/${name}.qrc)
  set(${out} ${sources} PARENT_SCOPE)
endfunction()
