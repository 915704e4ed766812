/*
 * Turns option text into numbers in place, each parser reporting where it stopped.
 * parse_integer_list drives parse_list_integer item by item and uses its result to choose between
 * a range, another item and the end; parse_size_suffix stands apart.
 */
#include "uefi/option_numbers.h"

#include "common/ctype.h"

namespace {

constexpr int64_t most_values = 0x7FFFFFFF;

// The suffixes in order of their powers: 2^10 for K up to 2^60 for E.
constexpr char size_suffixes[] = "KMGTPE";

}  // namespace

list_integer_result parse_list_integer(const char **position, int32_t *value) {
  const char *p = *position;
  const bool negative = *p == '-';
  if (negative) ++p;
  // strtoul would also skip blanks and take a sign: only a digit starts an
  // integer here.
  if (!qv::isdigit(*p)) return list_integer_result::none;
  char *end;
  const uint32_t magnitude = qv::strtoul(p, &end, 0);
  // Unsigned negation is well defined for every magnitude: "-1" gives 0xFFFFFFFF, stored as -1.
  if (value != nullptr) *value = static_cast<int32_t>(negative ? 0u - magnitude : magnitude);
  *position = end;
  if (*end == ',') {
    *position = end + 1;
    return list_integer_result::comma;
  }
  return *end == '-' ? list_integer_result::hyphen : list_integer_result::last;
}

const char *parse_integer_list(const char *text, uint32_t count, int32_t *values) {
  const bool count_only = count == 0;
  const uint32_t room = count_only ? 0 : count - 1;
  int64_t taken = 0;
  const char *position = text;
  while (count_only || taken < room) {
    int32_t low;
    list_integer_result result = parse_list_integer(&position, &low);
    if (result == list_integer_result::none) break;
    int32_t high = low;
    if (result == list_integer_result::hyphen) {
      // position still rests on the hyphen, so a failed second read leaves it there; "-3--1" reads
      // as low -3 and high -1.
      const char *after = position + 1;
      result = parse_list_integer(&after, &high);
      if (result == list_integer_result::none) {
        high = low;
      } else {
        position = after;
      }
    }
    if (count_only) {
      const int64_t span = low <= high ? int64_t{high} - low + 1 : 0;
      taken = taken + span < most_values ? taken + span : most_values;
    } else {
      // A 64-bit counter can pass a high of INT32_MAX, where a 32-bit one would overflow.
      for (int64_t v = low; v <= high && taken < room; ++v) {
        values[1 + taken++] = static_cast<int32_t>(v);
      }
    }
    if (result != list_integer_result::comma) break;
  }
  values[0] = static_cast<int32_t>(taken);
  return position;
}

uint64_t parse_size_suffix(const char *text, const char **end) {
  char *after;
  uint64_t value = qv::strtoull(text, &after, 0);
  const int suffix = qv::toupper(*after);
  // The bound leaves out the array's terminating zero, which would otherwise match the end of the
  // text and move after past it.
  for (uint32_t i = 0; i < sizeof(size_suffixes) - 1; i++) {
    if (suffix == size_suffixes[i]) {
      value <<= 10 * (i + 1);
      ++after;
      break;
    }
  }
  if (end != nullptr) *end = after;
  return value;
}
