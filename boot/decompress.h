// Unpacking of the kernel: the decompression driver, the bump heap that
// serves the XZ decoder, and the single-call XZ wrapper.
//
// Everything here is reached by the compiled code through the global offset
// table (default visibility), which the entry code fixes up before it calls
// decompress_payload: the payload bounds, halt_with_message and the globals.
#pragma once

#include "common/freestanding.h"

extern "C" {

// The XZ stream that holds the kernel (its first byte), and the byte after
// the 4-byte little-endian size trailer that follows the stream
// (boot/payload.S).
extern const uint8_t payload[];
extern const uint8_t payload_end[];

// The bump heap, in the BSS. heap_next 0 means that no block has been handed
// out yet; the next block then starts at heap_start.
extern uintptr_t heap_start;
extern uintptr_t heap_end;
extern uintptr_t heap_next;
extern int32_t heap_live_count;

// Unpacks the payload into destination, with the heap [heap_first,
// heap_limit) for the decoder, and writes at most as many bytes as the size
// trailer states. Hands "Uncompressing Quorvel..." and, on success,
// " done, booting the kernel.\n" to put_text; on any failure halts with the
// decoder's message. Returns only on success. machine_type plays no part.
void decompress_payload(uintptr_t destination, uintptr_t heap_first, uintptr_t heap_limit,
                        uint32_t machine_type);

// The XZ decoder's allocation hooks (declared with the decoder in
// common/xz/xz.h):
//   heap_alloc(size): a block of size bytes at the next multiple of 4, or null
//     when size is negative or the block would reach heap_end (the last heap
//     byte is never handed out). Size 0 is a valid request and a live block.
//   heap_release(block): the block's address is not examined; when the last
//     live block is released the whole heap is free again. A release with no
//     live block changes nothing.

// Decodes the XZ stream at input (input_size readable bytes; the decoder
// stops at the stream footer) into output, writing at most output_size
// bytes. Returns 0 on success; otherwise calls error with one of
//   "XZ decompressor ran out of memory"
//   "Input is not in the XZ format (wrong magic bytes)"
//   "Input was encoded with settings that are not supported by this XZ decoder"
//   "XZ-compressed data is corrupt" (also for a stream larger than output_size)
//   "Bug in the XZ decompressor"
// and, should error return, returns -1. Fills crc32_table first. The output
// must not overlap the input.
int decode_xz_image(const uint8_t *input, size_t input_size, uint8_t *output, size_t output_size,
                    void (*error)(const char *message));

}  // extern "C"
