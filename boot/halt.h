// The boot image's fatal path: a message handed to the text output, then an
// endless stop. The text output drives no device, so a halt is silent.
#pragma once

#include "common/freestanding.h"

extern "C" {

// Hands the bytes of a NUL-terminated text, in order, to the character
// output, which writes nothing in the image.
void put_text(const char *text);

// Hands "\n\n", the message and "\n\n -- System halted" to put_text, then
// branches to the same instruction forever. Nothing is cleaned or reset.
[[noreturn]] void halt_with_message(const char *message);

// halt.cpp also defines common/udivide.h's report_division_by_zero, which
// halts with "Attempting division by 0!".

// Halts with "stack-protector: Kernel stack is corrupted\n".
[[noreturn]] void report_stack_corruption();

// Halts with "detected buffer overflow", whatever the routine name.
[[noreturn]] void report_buffer_overflow(const char *name);

}  // extern "C"

#if defined(QUORVEL_HOST)
// In host builds the character output and the stop are the test program's:
// put_char sees every byte that put_text reads, and stop_forever takes the
// place of the endless branch and must not return.
void put_char(char c);
[[noreturn]] void stop_forever();
#endif
