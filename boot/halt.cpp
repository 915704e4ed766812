#include "boot/halt.h"

#include "common/udivide.h"

namespace {

#if !defined(QUORVEL_HOST)
// The image has no output device: the character output writes nothing.
inline void put_char(char) {}

[[noreturn]] inline void stop_forever() {
  asm volatile("1: b 1b");
  // The compiler does not look inside the asm, so this states that control never gets past it.
  __builtin_unreachable();
}
#endif

}  // namespace

extern "C" {

void put_text(const char *text) {
  for (; *text != '\0'; ++text) put_char(*text);
}

void halt_with_message(const char *message) {
  put_text("\n\n");
  put_text(message);
  put_text("\n\n -- System halted");
  stop_forever();
}

void report_division_by_zero() { halt_with_message("Attempting division by 0!"); }

void report_stack_corruption() {
  halt_with_message("stack-protector: Kernel stack is corrupted\n");
}

void report_buffer_overflow(const char *) { halt_with_message("detected buffer overflow"); }

}  // extern "C"
