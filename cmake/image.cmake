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
add_custom_command(OUTPUT ${QV_IMAGE} ${QV_IMAGE}.elf
  COMMAND ${CMAKE_COMMAND} -E env QUORVEL_TARGET_BUILD=${CMAKE_BINARY_DIR}
          ${PROJECT_SOURCE_DIR}/tools/make-image ${QV_TEST_KERNEL} ${QV_IMAGE}
  DEPENDS quorvel_image test_kernel ${QV_TEST_KERNEL}
          ${PROJECT_SOURCE_DIR}/boot/image.ld ${PROJECT_SOURCE_DIR}/boot/payload.S
          ${PROJECT_SOURCE_DIR}/tools/make-image
  COMMENT "Packing the test kernel into ${QV_IMAGE}")
add_custom_target(image ALL DEPENDS ${QV_IMAGE})
