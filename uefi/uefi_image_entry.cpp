// PE entry point of the image under UEFI firmware: the boot flow, one step
// after the other, with the values that pass between the steps kept here and
// every failure path spelled out. It returns to the firmware only on a
// failure; on success it leaves boot services and continues on the
// boot-loader road through stub_handover_entry.
#include "boot/handover.h"
#include "common/fdt/fdt.h"
#include "uefi/boot_options.h"
#include "uefi/command_line.h"
#include "uefi/console.h"
#include "uefi/cpu_mode_record.h"
#include "uefi/devicetree_files.h"
#include "uefi/devicetree_source.h"
#include "uefi/efi/efi_loaded_image.h"
#include "uefi/exit_boot_services.h"
#include "uefi/firmware_properties.h"
#include "uefi/framebuffer_info.h"
#include "uefi/graphics_mode.h"
#include "uefi/initrd.h"
#include "uefi/kernel_placement.h"
#include "uefi/memreserve_table.h"
#include "uefi/pages.h"
#include "uefi/random_seed.h"
#include "uefi/runtime_virtual_base.h"
#include "uefi/secure_boot.h"
#include "uefi/system_table.h"
#include "uefi/tpm_event_log.h"

namespace {

// What the flow holds until the hand-over, and releases on its failure paths.
struct boot_flow_memory {
  char *cmdline;
  framebuffer_info_record *fb_record;  // the framebuffer table, or null
  // The kernel's pages: the image lies inside the reserve, so image_size is 0.
  uint32_t image_addr;
  uint32_t image_size;
  uint32_t reserve_addr;
  uint32_t reserve_size;
  // Pages of the devicetree files that "dtb=" named, kept apart from the tree
  // the kernel gets: that one is released by the devicetree step itself.
  uint32_t dtb_files_addr;
  uint32_t dtb_files_size;
  uint32_t initrd_addr;
  uint32_t initrd_size;
};

// The options could not be parsed: only the command line is held.
EFI_STATUS fail_with_command_line(boot_flow_memory &held, EFI_STATUS status) {
  boot_services()->FreePool(held.cmdline);
  return status;
}

// Failure path A: before the kernel was placed.
EFI_STATUS fail_before_kernel(boot_flow_memory &held, EFI_STATUS status) {
  drop_framebuffer_info_table(held.fb_record);
  return fail_with_command_line(held, status);
}

// Failure path B: the kernel's pages, then as path A.
EFI_STATUS fail_after_kernel(boot_flow_memory &held, EFI_STATUS status) {
  release_pages(held.image_size, held.image_addr);
  release_pages(held.reserve_size, held.reserve_addr);
  return fail_before_kernel(held, status);
}

// Failure path C: the initrd and the devicetree files, then as path B.
EFI_STATUS fail_after_inputs(boot_flow_memory &held, EFI_STATUS status) {
  release_pages(held.initrd_size, held.initrd_addr);
  release_pages(held.dtb_files_size, held.dtb_files_addr);
  return fail_after_kernel(held, status);
}

// The option that names devicetree files, as the load options hold it.
constexpr CHAR16 dtb_option[] = {'d', 't', 'b', '='};

}  // namespace

extern "C" EFI_STATUS uefi_image_entry(EFI_HANDLE image_handle, EFI_SYSTEM_TABLE *system_table) {
  firmware_system_table = system_table;
  boot_flow_memory held = {};
  uint32_t fdt_addr = 0;
  uint32_t fdt_size = 0;
  if (!system_table_signature_valid(system_table)) return EFI_INVALID_PARAMETER;

  EFI_STATUS status = record_cpu_mode_and_check_lpae();
  if (status != EFI_SUCCESS) return status;

  EFI_LOADED_IMAGE_PROTOCOL *loaded_image = nullptr;
  status = boot_services()->HandleProtocol(image_handle, &EFI_LOADED_IMAGE_PROTOCOL_GUID,
                                           reinterpret_cast<void **>(&loaded_image));
  if (status != EFI_SUCCESS) {
    console_message(LEVEL_ERROR "ERROR: Failed to get loaded image protocol\n");
    return status;
  }

  uint32_t cmdline_size = 0;
  held.cmdline = load_options_to_utf8(loaded_image, &cmdline_size);
  if (held.cmdline == nullptr) {
    console_message(LEVEL_ERROR "ERROR: getting command line via LOADED_IMAGE_PROTOCOL\n");
    return EFI_OUT_OF_RESOURCES;
  }

  status = parse_boot_options(held.cmdline);
  if (status != EFI_SUCCESS) {
    console_message(LEVEL_ERROR "ERROR: Failed to parse options\n");
    return fail_with_command_line(held, status);
  }

  console_message(LEVEL_INFO "Booting Quorvel Kernel...\n");

  held.fb_record = describe_framebuffer();

  status = place_kernel_image(&held.image_addr, &held.image_size, &held.reserve_addr,
                              &held.reserve_size, loaded_image);
  if (status != EFI_SUCCESS) {
    console_message(LEVEL_ERROR "ERROR: Failed to relocate kernel\n");
    return fail_before_kernel(held, status);
  }

  publish_tpm_event_log();

  if (query_secure_boot_state() == secure_boot_state::secure_boot_disabled) {
    status = load_files_named_on_cmdline(loaded_image, dtb_option, sizeof(dtb_option), 0xFFFFFFFF,
                                         0xFFFFFFFF, &held.dtb_files_addr, &held.dtb_files_size);
    if (status != EFI_SUCCESS) {
      console_message(LEVEL_ERROR "ERROR: Failed to load device tree!\n");
      return fail_after_kernel(held, status);
    }
  } else if (qv::strstr(held.cmdline, "dtb=") != nullptr) {
    console_message(LEVEL_ERROR "ERROR: Ignoring DTB from command line.\n");
  }
  choose_devicetree_source(held.dtb_files_addr, held.dtb_files_size, &fdt_addr, &fdt_size);

  if (boot_option_flags.skip_initrd_load == 0) {
    status = load_initrd_from_media_path(loaded_image, &held.initrd_addr, &held.initrd_size,
                                         0xFFFFFFFF, initrd_limit(held.image_addr));
    if (status != EFI_SUCCESS) console_message(LEVEL_ERROR "ERROR: Failed to load initrd!\n");
  }

  publish_random_seed();

  read_firmware_properties();
  choose_runtime_virtual_base();
  install_memreserve_table();

  bool exit_attempted = false;
  status = prepare_devicetree_and_leave_services(image_handle, &fdt_addr, held.initrd_addr,
                                                 held.initrd_size, held.cmdline, fdt_addr, fdt_size,
                                                 &exit_attempted);
  if (status != EFI_SUCCESS) {
    // Once ExitBootServices has been called, boot services may be gone: no
    // message, no release, straight back to the firmware with the step's
    // EFI_LOAD_ERROR.
    if (exit_attempted) return status;
    console_message(LEVEL_ERROR "ERROR: Failed to update FDT and exit boot services\n");
    return fail_after_inputs(held, status);
  }

  // Boot services are gone: nothing below may allocate, free or print.
  record_cpu_mode_at_exit();
  stub_handover_entry(held.image_addr, fdt_addr,
                      qv::fdt_totalsize(reinterpret_cast<const void *>(fdt_addr)));
}
