// XZ decoder, single-call mode.
//
// Decodes one .xz stream from a complete input buffer into a complete output
// buffer; the output buffer serves as the dictionary. Supported: check types
// None and CRC32; the filter chain LZMA2, optionally after the ARM
// branch-conversion (BCJ) filter. Everything else in a valid stream header or
// block header is XZ_OPTIONS_ERROR; input that does not start with the .xz
// magic is XZ_FORMAT_ERROR.
//
// Memory comes from the embedding program through heap_alloc / heap_release
// (in the image: the bump heap of boot/decompress.cpp); the CRC32 routine reads
// crc32_table, which the embedding program fills before decoding.
#pragma once

#include "common/freestanding.h"

// Hooks the embedding program provides.
extern "C" {
// A block of size bytes aligned to 4, or null when it cannot be had.
void *heap_alloc(int32_t size);
// Gives a block back; never called twice for one block, never with null.
void heap_release(void *block);
// Entry i: the bit-reflected CRC-32 remainder of byte i under
// qv::crc32_polynomial.
extern uint32_t crc32_table[256];
}

namespace qv {

// The CRC-32 polynomial of the XZ format, bit-reflected.
constexpr uint32_t crc32_polynomial = 0xEDB88320;

enum xz_mode {
  XZ_SINGLE = 0,
};

enum xz_ret {
  XZ_OK = 0,
  XZ_STREAM_END = 1,         // the stream ended after its footer; success
  XZ_UNSUPPORTED_CHECK = 2,  // not returned in single-call mode
  XZ_MEM_ERROR = 3,
  XZ_MEMLIMIT_ERROR = 4,  // not returned in single-call mode
  XZ_FORMAT_ERROR = 5,    // not the .xz magic
  XZ_OPTIONS_ERROR = 6,   // valid but unsupported header or filter settings
  XZ_DATA_ERROR = 7,      // corrupt data, or the input ends within the stream
  XZ_BUF_ERROR = 8,       // the output buffer is too small
};

struct xz_buf {
  const uint8_t *in;
  size_t in_pos;
  size_t in_size;
  uint8_t *out;
  size_t out_pos;
  size_t out_size;
};

struct xz_dec;

// Creates a decoder. mode must be XZ_SINGLE; dict_max plays no part in it.
// Requests exactly three blocks, in this order: 1208 bytes (stream state),
// 56 bytes (branch-conversion filter state), 28456 bytes (LZMA2 state).
// Returns null when a block cannot be had, after releasing those it got.
xz_dec *xz_dec_init(xz_mode mode, uint32_t dict_max);

// Decodes the whole stream in one call. Returns XZ_STREAM_END right after the
// stream footer, without reading the input beyond it; in_pos and out_pos then
// tell how much was read and written. Any other result is final, and in_pos
// and out_pos are left as they were on entry. Writing never goes past
// out_size: a stream that would produce more is XZ_BUF_ERROR (or, when the
// block header declares a size that does not fit, XZ_DATA_ERROR). Reading never
// goes past in_size; a stream cut short is XZ_DATA_ERROR.
xz_ret xz_dec_run(xz_dec *s, xz_buf *b);

// Releases every block of the decoder (null is accepted and does nothing).
void xz_dec_end(xz_dec *s);

// CRC-32 of the XZ format over buf, continuing from crc (0 to start).
uint32_t xz_crc32(const uint8_t *buf, size_t size, uint32_t crc);

}  // namespace qv
