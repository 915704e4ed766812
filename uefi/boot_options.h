// The options of the 8-bit command line that the stub itself obeys, and the
// tokenizer and list helpers that read them.
//
// Blanks are the blank class of common/ctype.h: 0x09 to 0x0D, 0x20 and 0xA0.
// A double quote (0x22) groups blanks into one option; there is no escape.
#pragma once

#include "uefi/efi/efi_types.h"

// One byte per option flag, 0 false and anything else true; the values at
// image load are given beside each. Only parse_boot_options writes them, and
// the firmware-properties step may also set no_virtual_map afterwards.
struct boot_option_bytes {
  uint8_t no_random_placement;  // 1; "nokaslr" stores 1: the runtime virtual base stays fixed
  uint8_t skip_initrd_load;     // 0; "noinitrd" stores 1: no initrd from the media path
  uint8_t no_virtual_map;       // 0; "efi=...novamap...": SetVirtualAddressMap is not called
  uint8_t stop_pci_dma;         // 0; "efi=...disable_early_pci_dma...": PCI bus masters stopped
};
extern boot_option_bytes boot_option_flags;

// Applies the options of the command line, in their order, to
// boot_option_flags, message_threshold and framebuffer_request. Reads at most
// 1023 bytes of cmdline and never writes it: a working copy in pool memory
// (EfiLoaderData) is cut into options and freed before returning.
//   "--"        without '=': ends parsing ("--=x" is an ordinary option)
//   "nokaslr"   no_random_placement = 1   (any value too)
//   "quiet"     message_threshold = 4     (any value too)
//   "noinitrd"  skip_initrd_load = 1      (any value too)
//   "efi=LIST"  no_virtual_map = LIST holds "novamap"; stop_pci_dma = 1 if it
//               holds "disable_early_pci_dma", then 0 if it holds
//               "no_disable_early_pci_dma"; message_threshold = 10 if it holds
//               "debug". Without '=' ignored.
//   "video=efifb:REQUEST"  parse_framebuffer_request(REQUEST); other values
//               ignored
// Names compare whole and case-sensitively; other names (among them "dtb")
// are ignored silently. Later options override earlier ones.
// Returns EFI_SUCCESS (also for a null cmdline, which applies nothing), or the
// status of a failed AllocatePool, with nothing applied.
EFI_STATUS parse_boot_options(const char *cmdline);

// Cuts the option that starts at text in place and returns where the next one
// starts (blanks skipped), or the position of the final NUL.
// - The option ends at the NUL or at the first blank outside quotes; a quote
//   as its first byte starts it inside quotes and is skipped.
// - The first '=' after the option's first byte separates name and value and
//   becomes a NUL; *value is null when there is none. A value beginning with
//   a quote starts after it, and a quote as the option's last byte is then
//   removed; so is the last byte of an option that began with a quote.
// - Other quotes stay in the name and the value.
// *name and *value point into text.
char *split_next_option(char *text, char **name, char **value);

// The first position at or after text whose byte is no blank (the NUL ends it).
char *skip_blanks(const char *text);

// True when one item of the comma-separated list equals word (case-sensitive,
// whole items only). An empty list has no item.
bool list_contains_word(const char *list, const char *word);
