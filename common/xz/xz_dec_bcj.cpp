// ARM branch-conversion filter, decoding direction.
//
// The encoder turned the 24-bit word offset of every BL instruction (a
// little-endian word whose top byte is 0xEB) into an absolute target; here it
// becomes relative again. Positions count from the filter's start offset at
// the block's first byte; the PC reads 8 bytes ahead of the instruction.
#include "common/xz/xz_private.h"

namespace qv {

void xz_dec_bcj_run(const xz_dec_bcj *s, uint8_t *buf, size_t size) {
  uint32_t pos = s->start_offset + 8;
  uint8_t *end = buf + (size & ~size_t{3});
  for (; buf != end; buf += 4, pos += 4) {
    if (buf[3] != 0xEB) continue;
    uint32_t target = (uint32_t{buf[2]} << 16 | uint32_t{buf[1]} << 8 | buf[0]) << 2;
    uint32_t offset = (target - pos) >> 2;
    buf[0] = static_cast<uint8_t>(offset);
    buf[1] = static_cast<uint8_t>(offset >> 8);
    buf[2] = static_cast<uint8_t>(offset >> 16);
  }
}

}  // namespace qv
