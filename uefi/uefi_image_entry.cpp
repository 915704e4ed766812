// PE entry point of the image under UEFI firmware.
//
// The UEFI boot flow is not part of this image yet: the entry answers every
// call with EFI_UNSUPPORTED, so firmware that starts the image gets a status
// back instead of running the boot-loader road with its own arguments.
#include "common/freestanding.h"

namespace {
constexpr uint32_t EFI_UNSUPPORTED = 0x80000003;
}

extern "C" uint32_t uefi_image_entry(void *image_handle, void *system_table) {
  (void)image_handle;
  (void)system_table;
  return EFI_UNSUPPORTED;
}
