// A tree of one empty root node, the starting point when no tree is given.
#include "common/fdt/fdt_private.h"

namespace qv {

namespace {

// Header, reservation map with its ending entry only, then the structure
// block FDT_BEGIN_NODE "" FDT_END_NODE FDT_END and an empty strings block.
constexpr uint32_t empty_rsvmap_offset = 48;
constexpr uint32_t empty_struct_offset = empty_rsvmap_offset + FDT_RESERVE_ENTRY_SIZE;
constexpr uint32_t empty_struct_size = 4 * FDT_TAGSIZE;
constexpr uint32_t empty_strings_offset = empty_struct_offset + empty_struct_size;
static_assert(empty_strings_offset == 80);

}  // namespace

int fdt_create_empty_tree(void *buf, int bufsize) {
  if (bufsize < static_cast<int>(empty_strings_offset)) return -FDT_ERR_NOSPACE;
  qv::memset(buf, 0, static_cast<size_t>(bufsize));
  fdt_set_header_field(buf, FDT_HEADER_MAGIC, FDT_MAGIC);
  fdt_set_header_field(buf, FDT_HEADER_TOTALSIZE, static_cast<uint32_t>(bufsize));
  fdt_set_header_field(buf, FDT_HEADER_OFF_DT_STRUCT, empty_struct_offset);
  fdt_set_header_field(buf, FDT_HEADER_OFF_DT_STRINGS, empty_strings_offset);
  fdt_set_header_field(buf, FDT_HEADER_OFF_MEM_RSVMAP, empty_rsvmap_offset);
  fdt_set_header_field(buf, FDT_HEADER_VERSION, 17);
  fdt_set_header_field(buf, FDT_HEADER_LAST_COMP_VERSION, FDT_LAST_COMPATIBLE_VERSION);
  fdt_set_header_field(buf, FDT_HEADER_SIZE_DT_STRUCT, empty_struct_size);
  uint8_t *root = static_cast<uint8_t *>(buf) + empty_struct_offset;
  fdt32_st(root, FDT_BEGIN_NODE);
  fdt32_st(root + 2 * FDT_TAGSIZE, FDT_END_NODE);
  fdt32_st(root + 3 * FDT_TAGSIZE, FDT_END);
  return 0;
}

}  // namespace qv
