#include "uefi/key_wait.h"

#include "uefi/system_table.h"

namespace {
// SetTimer counts in units of 100 ns.
constexpr uint64_t timer_units_per_microsecond = 10;
}  // namespace

EFI_STATUS wait_for_key_or_timeout(uint32_t microseconds, EFI_INPUT_KEY *key) {
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL *in = firmware_system_table->ConIn;
  if (in == nullptr) return EFI_UNSUPPORTED;
  EFI_BOOT_SERVICES *services = boot_services();

  EFI_EVENT timer;
  EFI_STATUS status = services->CreateEvent(EVT_TIMER, 0, nullptr, nullptr, &timer);
  if (efi_error(status)) return status;
  // The 64-bit constant widens the product, so even the largest uint32_t delay cannot overflow;
  // 1000 microseconds become 10000 units.
  status = services->SetTimer(timer, TimerRelative, microseconds * timer_units_per_microsecond);
  if (efi_error(status)) {
    services->CloseEvent(timer);
    return status;
  }

  // The key event first: index 0 means a key is waiting.
  EFI_EVENT events[2] = {in->WaitForKey, timer};
  UINTN index;
  status = services->WaitForEvent(2, events, &index);
  if (!efi_error(status)) status = index != 0 ? EFI_TIMEOUT : in->ReadKeyStroke(in, key);
  services->CloseEvent(timer);
  return status;
}
