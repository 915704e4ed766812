// ARM branch-conversion filter, decoding direction.
//
// The encoder turned the 24-bit word offset of every BL instruction (a
// little-endian word whose top byte is 0xEB) into an absolute target; here it
// becomes relative again. Positions count from the filter's start offset at
// the block's first byte; the PC reads 8 bytes ahead of the instruction.
#include "common/xz/xz_private.h"

namespace qv {
namespace {

constexpr uint8_t arm_bl_opcode = 0xEB;

// word: a BL at position pc - 8.
void bl_to_relative(uint8_t *word, uint32_t pc) {
  const uint32_t target = (uint32_t{word[2]} << 16 | uint32_t{word[1]} << 8 | word[0]) << 2;
  const uint32_t offset = (target - pc) >> 2;
  word[0] = static_cast<uint8_t>(offset);
  word[1] = static_cast<uint8_t>(offset >> 8);
  word[2] = static_cast<uint8_t>(offset >> 16);
}

}  // namespace

void xz_dec_bcj_run(const xz_dec_bcj *s, uint8_t *buf, size_t size) {
  uint8_t *p = buf;
  uint32_t pc = s->start_offset + 8;
  // Four words a round: BL words are rare, the test is the whole cost.
  for (uint8_t *const end = buf + (size & ~size_t{15}); p != end; p += 16, pc += 16) {
    if (p[3] == arm_bl_opcode) bl_to_relative(p, pc);
    if (p[7] == arm_bl_opcode) bl_to_relative(p + 4, pc + 4);
    if (p[11] == arm_bl_opcode) bl_to_relative(p + 8, pc + 8);
    if (p[15] == arm_bl_opcode) bl_to_relative(p + 12, pc + 12);
  }
  for (uint8_t *const end = buf + (size & ~size_t{3}); p != end; p += 4, pc += 4)
    if (p[3] == arm_bl_opcode) bl_to_relative(p, pc);
}

}  // namespace qv
