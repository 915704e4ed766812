// CRC-32 of the XZ format, from the table that the embedding program fills.
#include "common/xz/xz.h"

namespace qv {

uint32_t xz_crc32(const uint8_t *buf, size_t size, uint32_t crc) {
  crc = ~crc;
  // Four bytes per round keeps the loop overhead off long block checks.
  for (; size >= 4; size -= 4, buf += 4) {
    crc = crc32_table[(crc ^ buf[0]) & 0xFF] ^ (crc >> 8);
    crc = crc32_table[(crc ^ buf[1]) & 0xFF] ^ (crc >> 8);
    crc = crc32_table[(crc ^ buf[2]) & 0xFF] ^ (crc >> 8);
    crc = crc32_table[(crc ^ buf[3]) & 0xFF] ^ (crc >> 8);
  }
  for (; size != 0; --size, ++buf) crc = crc32_table[(crc ^ *buf) & 0xFF] ^ (crc >> 8);
  return ~crc;
}

}  // namespace qv
