#include "boot/decompress.h"

#include "boot/halt.h"
#include "common/xz/xz.h"

extern "C" {

uintptr_t heap_start;
uintptr_t heap_end;
uintptr_t heap_next;
int32_t heap_live_count;
uint32_t crc32_table[256];

void *heap_alloc(int32_t size) {
  if (size < 0) return nullptr;
  uintptr_t p = heap_next != 0 ? heap_next : heap_start;
  const uintptr_t pad = (0 - p) & 3;
  // Differences, not sums: nothing here may wrap past the top of memory.
  if (p >= heap_end || pad >= heap_end - p) return nullptr;
  p += pad;
  // The block must end before heap_end: the last byte is never handed out.
  if (static_cast<uintptr_t>(size) >= heap_end - p) return nullptr;
  heap_next = p + static_cast<uintptr_t>(size);
  ++heap_live_count;
  return reinterpret_cast<void *>(p);
}

void heap_release(void *) {
  // With nothing live, a stray release must not unbalance the count: a
  // negative count would later reach 0 while a block is still in use and
  // hand its space out again.
  if (heap_live_count <= 0) return;
  if (--heap_live_count == 0) heap_next = heap_start;
}

int decode_xz_image(const uint8_t *input, size_t input_size, uint8_t *output, size_t output_size,
                    void (*error)(const char *message)) {
  // Built before every decoding rather than stored in the image.
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t r = i;
    for (int bit = 0; bit < 8; ++bit) r = (r & 1) != 0 ? (r >> 1) ^ qv::crc32_polynomial : r >> 1;
    crc32_table[i] = r;
  }

  qv::xz_dec *decoder = qv::xz_dec_init(qv::XZ_SINGLE, 0);
  if (decoder == nullptr) {
    error("XZ decompressor ran out of memory");
    return -1;
  }
  qv::xz_buf buffer = {input, 0, input_size, output, 0, output_size};
  const qv::xz_ret ret = qv::xz_dec_run(decoder, &buffer);
  qv::xz_dec_end(decoder);

  switch (ret) {
    case qv::XZ_STREAM_END:
      return 0;
    case qv::XZ_MEM_ERROR:
      error("XZ decompressor ran out of memory");
      break;
    case qv::XZ_FORMAT_ERROR:
      error("Input is not in the XZ format (wrong magic bytes)");
      break;
    case qv::XZ_OPTIONS_ERROR:
      error("Input was encoded with settings that are not supported by this XZ decoder");
      break;
    case qv::XZ_DATA_ERROR:
    case qv::XZ_BUF_ERROR:
      error("XZ-compressed data is corrupt");
      break;
    default:
      error("Bug in the XZ decompressor");
      break;
  }
  return -1;
}

void decompress_payload(uintptr_t destination, uintptr_t heap_first, uintptr_t heap_limit,
                        uint32_t) {
  heap_start = heap_first;
  heap_end = heap_limit;
  put_text("Uncompressing Quorvel...");

  // The last four input bytes; unaligned, so read one byte at a time.
  const size_t input_size = static_cast<size_t>(payload_end - payload);
  const uint8_t *trailer = payload + input_size - 4;
  const uint32_t kernel_size =
      static_cast<uint32_t>(trailer[0]) | static_cast<uint32_t>(trailer[1]) << 8 |
      static_cast<uint32_t>(trailer[2]) << 16 | static_cast<uint32_t>(trailer[3]) << 24;
  const int result = decode_xz_image(payload, input_size, reinterpret_cast<uint8_t *>(destination),
                                     kernel_size, halt_with_message);
  if (result != 0) halt_with_message("decompressor returned an error");
  put_text(" done, booting the kernel.\n");
}

}  // extern "C"
