// Formatted output into a bounded buffer: vsnprintf and snprintf with the C
// semantics of those names for the subset below, plus UTF-16 strings and
// characters written as UTF-8 (the firmware's text is UTF-16).
//
// Result and buffer
// - The result is the length in bytes of the whole formatted text, whatever
//   the buffer size; the terminating NUL is not counted.
// - At most size - 1 bytes of the text are stored, followed by a NUL. With size
//   0 nothing is written and buf may be null. A cut by the buffer size may fall
//   inside a multi-byte UTF-8 character.
// - A text longer than INT_MAX bytes, or a width or precision above INT_MAX,
//   ends the output there and makes the result -1; the bytes stored so far stay
//   and are NUL-terminated.
//
// A conversion: '%', flags, width, precision, length, conversion character.
// - Flags, in any order and repeated: '-' left-justifies in the field; '+'
//   writes a sign for every signed value; ' ' writes a space in place of a
//   plus sign ('+' wins); '#' selects the alternative form of o (the first
//   digit is 0) and of x and X ("0x" or "0X" before a non-zero value); '0' pads
//   d i o u x X p with zeros after the sign and prefix, unless '-' or a
//   precision is given. Flags that mean nothing for a conversion are ignored
//   ('0' for c and s pads with spaces).
// - Width: decimal digits or '*' (an int argument); a negative '*' width means
//   the '-' flag and its absolute value. Padding is with spaces, in bytes.
// - Precision: '.' then decimal digits, '*' (an int argument) or nothing (0);
//   a negative '*' precision counts as no precision. For d i o u x X p: the
//   minimum number of digits (precision 0 and value 0 write no digit). For s:
//   the most bytes read from the string and written. Ignored for c and %.
// - Length: hh, h, l, ll, as in C (char, short, long, long long, with their
//   unsigned forms for o u x X). l with c or s selects UTF-16 (below); the
//   others do not change c, s and p.
// - Conversions: c (an int written as one unsigned byte, 0 included), d and i
//   (signed decimal), o u x X (unsigned octal, decimal, hexadecimal lower and
//   upper case), p, s (a NUL-terminated 8-bit string), %% (one '%', flags and
//   width ignored).
// - p: "0x" and the address in lower-case hexadecimal, at least one digit, for
//   the null pointer too ("0x0"); width, '-', '0' and precision as for "%#x".
//   '+' and ' ' do not apply (the host C library differs there, and writes
//   "(nil)" for null).
// - s with a null pointer writes "(null)", or nothing when the precision is
//   below 6; ls likewise.
// - Any other conversion character, the end of the format included, ends the
//   output: the text before the '%' stays and the result counts only it. Length
//   modifiers other than those above (j z t L) and n are such characters.
//
// UTF-16
// - ls takes a const uint16_t * to UTF-16 text and writes it as UTF-8; a zero
//   unit ends it. Units below 0x80 take 1 byte, below 0x800 2 bytes, others 3;
//   a high surrogate (0xD800-0xDBFF) followed by a low one (0xDC00-0xDFFF) is
//   one character of 4 bytes; every other surrogate is unpaired and written as
//   U+FFFD (EF BF BD, 3 bytes).
// - With a precision, ls writes at most that many bytes and never part of a
//   character: at the first character that does not fit whole, the conversion
//   ends. Units are read only while the precision has room: once the bytes
//   written equal the precision, the next unit is not read, so text that is
//   not zero-terminated is safe when the precision is its exact UTF-8 length.
//   A high surrogate is read with the unit after it only when at least 4
//   bytes of precision are left; with fewer the conversion ends before it,
//   paired or not, without reading further.
// - The text may lie at any address: units are read byte by byte.
// - Width counts bytes of the UTF-8 form.
// - lc takes one UTF-16 unit, passed as an int (its low 16 bits are the unit),
//   and writes its UTF-8 form; any surrogate is unpaired and written as U+FFFD.
//
// No format attribute: the compiler's checker would take ls for wchar_t text.
#pragma once

#include <stdarg.h>

#include "common/freestanding.h"

namespace qv {

int vsnprintf(char *buf, size_t size, const char *fmt, va_list ap) __asm__(QV_C_NAME(vsnprintf));
int snprintf(char *buf, size_t size, const char *fmt, ...) __asm__(QV_C_NAME(snprintf));

}  // namespace qv
