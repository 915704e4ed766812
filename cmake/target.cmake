# Compile options of everything that goes into the boot image.
#
# Code on the boot-loader road runs on every processor of the processor table,
# the oldest being ARMv4 without Thumb (StrongARM): no bx, no clz, no unaligned
# access. Code that only the UEFI road runs may use qv_uefi_options instead.
set(QV_TARGET_COMMON
  -marm -mfloat-abi=soft -ffreestanding -fno-exceptions -fno-rtti
  -fno-asynchronous-unwind-tables -fno-unwind-tables -fno-threadsafe-statics
  -fno-use-cxa-atexit -fno-stack-protector -fno-common -fpic
  -ffunction-sections -fdata-sections -O2
  -Wall -Wextra -Werror)
set(QV_TARGET_ARMV4 -march=armv4 -mno-unaligned-access)
set(QV_TARGET_ARMV7 -march=armv7-a)

# Boot-loader-road code (the default for every library of the image).
function(qv_armv4_options target)
  target_compile_options(${target} PRIVATE ${QV_TARGET_COMMON} ${QV_TARGET_ARMV4})
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR})
endfunction()

# Code that only runs under UEFI firmware (ARMv7-A with LPAE, checked at run time).
function(qv_uefi_options target)
  target_compile_options(${target} PRIVATE ${QV_TARGET_COMMON} ${QV_TARGET_ARMV7})
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR})
endfunction()

# qv_pack_image(IMAGE KERNEL DEPENDS targets...): IMAGE (and IMAGE.elf) packed
# by tools/make-image from the kernel file KERNEL and this build's objects;
# DEPENDS names the targets that produce KERNEL.
function(qv_pack_image image kernel)
  cmake_parse_arguments(P "" "" "DEPENDS" ${ARGN})
  add_custom_command(OUTPUT ${image} ${image}.elf
    COMMAND ${CMAKE_COMMAND} -E env QUORVEL_TARGET_BUILD=${CMAKE_BINARY_DIR}
            ${PROJECT_SOURCE_DIR}/tools/make-image ${kernel} ${image}
    DEPENDS quorvel_image ${P_DEPENDS} ${kernel}
            ${PROJECT_SOURCE_DIR}/boot/image.ld ${PROJECT_SOURCE_DIR}/boot/payload.S
            ${PROJECT_SOURCE_DIR}/tools/make-image ${PROJECT_SOURCE_DIR}/tools/check-relocations
    COMMENT "Packing ${kernel} into ${image}")
endfunction()
