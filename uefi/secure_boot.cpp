#include "uefi/secure_boot.h"

#include "uefi/console.h"
#include "uefi/system_table.h"

namespace {

// One byte of a variable; the size is 1 before every call.
EFI_STATUS read_variable_byte(const char16_t *name, const EFI_GUID &guid, uint32_t *attributes,
                              uint8_t *value) {
  UINTN size = 1;
  return firmware_system_table->RuntimeServices->GetVariable(reinterpret_cast<const CHAR16 *>(name),
                                                             &guid, attributes, &size, value);
}

}  // namespace

secure_boot_state query_secure_boot_state() {
  uint8_t secure_boot = 0;
  const EFI_STATUS status =
      read_variable_byte(u"SecureBoot", EFI_GLOBAL_VARIABLE, nullptr, &secure_boot);
  if (status == EFI_NOT_FOUND) return secure_boot_state::secure_boot_disabled;
  if (status != EFI_SUCCESS) {
    console_message(LEVEL_ERROR "ERROR: Could not determine UEFI Secure Boot status.\n");
    return secure_boot_state::secure_boot_unknown;
  }

  // An unreadable "SetupMode" leaves the byte 0: not in setup mode.
  uint8_t setup_mode = 0;
  read_variable_byte(u"SetupMode", EFI_GLOBAL_VARIABLE, nullptr, &setup_mode);
  if (secure_boot == 0 || setup_mode == 1) return secure_boot_state::secure_boot_disabled;

  // The shim's volatile state variable turns validation off for this boot.
  uint32_t attributes = 0;
  uint8_t mok_state = 0;
  if (read_variable_byte(u"MokSBStateRT", mok_state_vendor_guid, &attributes, &mok_state) ==
          EFI_SUCCESS &&
      (attributes & EFI_VARIABLE_NON_VOLATILE) == 0 && mok_state == 1) {
    return secure_boot_state::secure_boot_disabled;
  }

  console_message(LEVEL_INFO "UEFI Secure Boot is enabled.\n");
  return secure_boot_state::secure_boot_enabled;
}
