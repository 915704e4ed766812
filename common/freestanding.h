// The one header that knows about the freestanding environment: the integer
// types and the string and memory routines the rest of the image relies on.
//
// In the image the routines carry their C names, so the compiler's own calls
// (structure copies, zeroing) resolve to them. In host builds (QUORVEL_HOST)
// the same functions are linked as qv_memcpy, qv_strlen, ..., beside the host
// C library, and the unit tests call them through namespace qv.
#pragma once

#include <stddef.h>
#include <stdint.h>

#if defined(QUORVEL_HOST)
#define QV_C_NAME(name) "qv_" #name
#else
#define QV_C_NAME(name) #name
#endif

namespace qv {

void *memcpy(void *dest, const void *src, size_t n) __asm__(QV_C_NAME(memcpy));
void *memmove(void *dest, const void *src, size_t n) __asm__(QV_C_NAME(memmove));
void *memset(void *dest, int c, size_t n) __asm__(QV_C_NAME(memset));
int memcmp(const void *a, const void *b, size_t n) __asm__(QV_C_NAME(memcmp));
void *memchr(const void *s, int c, size_t n) __asm__(QV_C_NAME(memchr));
size_t strlen(const char *s) __asm__(QV_C_NAME(strlen));
size_t strnlen(const char *s, size_t max) __asm__(QV_C_NAME(strnlen));
int strcmp(const char *a, const char *b) __asm__(QV_C_NAME(strcmp));
int strncmp(const char *a, const char *b, size_t n) __asm__(QV_C_NAME(strncmp));
char *strrchr(const char *s, int c) __asm__(QV_C_NAME(strrchr));
char *strstr(const char *haystack, const char *needle) __asm__(QV_C_NAME(strstr));

// True when text begins with prefix; an empty prefix always matches. Our own,
// not a C routine: it keeps its C++ name on the target too.
bool has_prefix(const char *text, const char *prefix);

// Base-detecting string to integer: "0x"/"0X" prefix hexadecimal, leading "0"
// octal, else decimal, when base is 0; otherwise bases 2 to 36. Leading blanks
// and one sign are accepted; *end (if end is not null) receives the first
// character not converted. Semantics of C's strtoul.
// Overflow saturates to the largest value of the result type. *end is set to
// s itself when no digit was converted. "0x" not followed by a hexadecimal
// digit converts the "0" alone.
unsigned long strtoul(const char *s, char **end, int base) __asm__(QV_C_NAME(strtoul));
unsigned long long strtoull(const char *s, char **end, int base) __asm__(QV_C_NAME(strtoull));

// The conversion behind both, at a fixed width: T is uint32_t or uint64_t.
template <typename T>
T string_to_unsigned(const char *s, char **end, int base);

}  // namespace qv
