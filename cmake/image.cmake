# The image's objects as one archive, which tools/make-image links with a
# payload; and the default image, built from the bundled test kernel.
add_library(quorvel_image STATIC
  $<TARGET_OBJECTS:qv_common>
  $<TARGET_OBJECTS:qv_xz>
  $<TARGET_OBJECTS:qv_fdt>
  $<TARGET_OBJECTS:qv_boot>
  $<TARGET_OBJECTS:qv_uefi>)
set_target_properties(quorvel_image PROPERTIES LINKER_LANGUAGE CXX)

set(QV_IMAGE ${CMAKE_BINARY_DIR}/quorvel.img)
qv_pack_image(${QV_IMAGE} ${QV_TEST_KERNEL} DEPENDS test_kernel)
add_custom_target(image ALL DEPENDS ${QV_IMAGE})
