// Little-endian loads at any address. Firmware data (load options, event
// logs) promises no alignment, and the processor and the host are both
// little-endian, so these read the values as stored.
#pragma once

#include "common/freestanding.h"

namespace qv {

inline uint16_t load_le16(const void *p) {
  const uint8_t *b = static_cast<const uint8_t *>(p);
  return static_cast<uint16_t>(b[0] | b[1] << 8);
}

inline uint32_t load_le32(const void *p) {
  const uint8_t *b = static_cast<const uint8_t *>(p);
  return b[0] | b[1] << 8 | b[2] << 16 | static_cast<uint32_t>(b[3]) << 24;
}

}  // namespace qv
