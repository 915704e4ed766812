#include "uefi/boot_options.h"

#include "common/ctype.h"
#include "uefi/command_line.h"
#include "uefi/console.h"
#include "uefi/efi/efi_memory.h"
#include "uefi/framebuffer_request.h"
#include "uefi/system_table.h"

// Values go by position: reordering the struct's fields would move the 1 to another flag.
boot_option_bytes boot_option_flags = {1, 0, 0, 0};

namespace {

constexpr char quote = '"';
constexpr char video_prefix[] = "efifb:";
constexpr uint32_t command_line_bytes = command_line_limit - 1;
constexpr int32_t quiet_threshold = 4;
constexpr int32_t debug_threshold = 10;

// no_virtual_map is assigned either way, so in "efi=novamap efi=debug" the second list clears it
// again. The other settings change only when their word is present.
void apply_efi_items(const char *list) {
  boot_option_flags.no_virtual_map = list_contains_word(list, "novamap") ? 1 : 0;
  if (list_contains_word(list, "disable_early_pci_dma")) boot_option_flags.stop_pci_dma = 1;
  // Tested last, so it wins over the word above wherever the two stand in the list.
  if (list_contains_word(list, "no_disable_early_pci_dma")) boot_option_flags.stop_pci_dma = 0;
  if (list_contains_word(list, "debug")) message_threshold = debug_threshold;
}

}  // namespace

EFI_STATUS parse_boot_options(const char *cmdline) {
  if (cmdline == nullptr) return EFI_SUCCESS;

  const size_t length = qv::strnlen(cmdline, command_line_bytes);
  void *buffer = nullptr;
  const EFI_STATUS status = boot_services()->AllocatePool(EfiLoaderData, length + 1, &buffer);
  if (status != EFI_SUCCESS) return status;
  char *copy = static_cast<char *>(buffer);
  qv::memcpy(copy, cmdline, length);
  copy[length] = '\0';

  for (char *next = skip_blanks(copy); *next != '\0';) {
    char *name;
    char *value;
    next = split_next_option(next, &name, &value);
    if (qv::strcmp(name, "--") == 0 && value == nullptr) break;
    if (qv::strcmp(name, "nokaslr") == 0) {
      boot_option_flags.no_random_placement = 1;
    } else if (qv::strcmp(name, "quiet") == 0) {
      message_threshold = quiet_threshold;
    } else if (qv::strcmp(name, "noinitrd") == 0) {
      boot_option_flags.skip_initrd_load = 1;
    } else if (value != nullptr && qv::strcmp(name, "efi") == 0) {
      apply_efi_items(value);
    } else if (value != nullptr && qv::strcmp(name, "video") == 0 &&
               qv::has_prefix(value, video_prefix)) {
      parse_framebuffer_request(value + sizeof(video_prefix) - 1);
    }
  }

  boot_services()->FreePool(copy);
  return EFI_SUCCESS;
}

// Example: root="a b" quiet gives separator 4 and stop 10. The value moves past the quote at 5,
// the quote at 9 becomes a NUL, leaving a b, and the result points at quiet.
char *split_next_option(char *text, char **name, char **value) {
  const bool quoted_start = *text == quote;
  if (quoted_start) ++text;

  bool quoted = quoted_start;
  size_t separator = 0;  // index 0 is never a separator
  size_t stop = 0;
  for (; text[stop] != '\0' && (quoted || !qv::isspace(text[stop])); ++stop) {
    if (separator == 0 && stop > 0 && text[stop] == '=') {
      separator = stop;
    } else if (text[stop] == quote) {
      quoted = !quoted;
    }
  }

  *name = text;
  *value = nullptr;
  if (separator != 0) {
    text[separator] = '\0';
    *value = text + separator + 1;
    if (**value == quote) {
      ++*value;
      if (text[stop - 1] == quote) text[stop - 1] = '\0';
    }
  }
  // If the value branch already removed this quote, the byte is now a NUL and nothing more is cut.
  // The stop test keeps a lone quote from reaching text[-1].
  if (quoted_start && stop > 0 && text[stop - 1] == quote) text[stop - 1] = '\0';

  // Stays on the NUL, since stepping over it would leave the buffer.
  if (text[stop] == '\0') return text + stop;
  text[stop] = '\0';
  return skip_blanks(text + stop + 1);
}

char *skip_blanks(const char *text) {
  while (*text != '\0' && qv::isspace(*text)) ++text;
  return const_cast<char *>(text);
}

bool list_contains_word(const char *list, const char *word) {
  const size_t length = qv::strlen(word);
  while (*list != '\0') {
    // list[length] is read only after length bytes matched, so it lies within the list. "debugx"
    // fails for "debug" because byte 5 is neither a comma nor the NUL.
    if (qv::strncmp(list, word, length) == 0 && (list[length] == ',' || list[length] == '\0')) {
      return true;
    }
    while (*list != '\0' && *list != ',') ++list;
    if (*list == ',') ++list;
  }
  return false;
}
