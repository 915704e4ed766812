// Numbers in option values: integers, integer lists with ranges, and sizes
// with a binary suffix. Integers are read with base detection ("0x" or "0X"
// hexadecimal, a leading "0" octal, else decimal).
//
// Kept for options that take numbers; no option of the boot flow calls them.
#pragma once

#include "common/freestanding.h"

// What stands at the position given to parse_list_integer.
enum class list_integer_result : int32_t {
  none = 0,    // no integer: the position is unchanged
  last = 1,    // an integer followed by neither ',' nor '-'
  comma = 2,   // an integer and a ',': the position moves past the comma
  hyphen = 3,  // an integer and a '-': the position stays on the hyphen
};

// Reads an integer at *position: an optional '-' (negating it, modulo 2^32)
// and a decimal digit must stand there; *position moves past the digits, and
// the value (its low 32 bits; strtoul saturates on overflow) goes to *value
// unless value is null.
list_integer_result parse_list_integer(const char **position, int32_t *value);

// Reads a comma-separated list of integers and ranges lo-hi (lo, lo + 1, ...,
// hi; nothing when lo > hi) into values[1] onwards, at most count - 1 values,
// and stores how many it read in values[0]. With a count of 0 only values[0]
// is written: the number of values the whole list stands for (at most
// INT32_MAX). Reading stops at the first item that is no integer or range,
// after an integer followed by neither ',' nor '-', and once count - 1 values
// are stored (a range may then be cut short). A hyphen not followed by an
// integer ends the list: lo counts alone and reading stops on the hyphen.
// Returns the position where reading stopped (past the last ',' consumed).
const char *parse_integer_list(const char *text, uint32_t count, int32_t *values);

// Reads an unsigned 64-bit number; a K, M, G, T, P or E after it (either case)
// is consumed and multiplies it by 2^10, 2^20, 2^30, 2^40, 2^50 or 2^60
// (modulo 2^64). *end, unless end is null, receives the position after what
// was read.
uint64_t parse_size_suffix(const char *text, const char **end);
