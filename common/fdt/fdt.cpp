// Header checks and the walk over the structure block.
#include "common/fdt/fdt_private.h"

namespace qv {

namespace {

// A block offset lies after the header and inside the blob.
bool offset_in_blob(uint32_t header_size, uint32_t totalsize, uint64_t offset) {
  // An offset equal to totalsize passes, because this also checks the end of a block, which is
  // exclusive.
  return offset >= header_size && offset <= totalsize;
}

// Both ends are checked, and the sum is made in 64 bits so that a huge size cannot wrap back into
// the blob.
bool block_in_blob(uint32_t header_size, uint32_t totalsize, uint32_t offset, uint32_t size) {
  return offset_in_blob(header_size, totalsize, offset) &&
         offset_in_blob(header_size, totalsize, uint64_t{offset} + size);
}

}  // namespace

int fdt_ro_probe(const void *fdt) {
  if (fdt_magic(fdt) != FDT_MAGIC) return -FDT_ERR_BADMAGIC;
  if (fdt_version(fdt) < FDT_FIRST_SUPPORTED_VERSION ||
      fdt_last_comp_version(fdt) > FDT_LAST_SUPPORTED_VERSION)
    return -FDT_ERR_BADVERSION;
  // The walk returns offsets as int and keeps negative values for errors, so a larger blob could
  // not be addressed.
  if (fdt_totalsize(fdt) > uint32_t{fdt_max_totalsize}) return -FDT_ERR_TRUNCATED;
  return 0;
}

int fdt_check_header(const void *fdt) {
  int err = fdt_ro_probe(fdt);
  if (err < 0) return err;
  if (fdt_version(fdt) < fdt_last_comp_version(fdt)) return -FDT_ERR_BADVERSION;

  uint32_t header_size = fdt_header_size(fdt);
  uint32_t totalsize = fdt_totalsize(fdt);
  if (totalsize < header_size) return -FDT_ERR_TRUNCATED;
  if (!offset_in_blob(header_size, totalsize, fdt_off_mem_rsvmap(fdt))) return -FDT_ERR_TRUNCATED;
  // Version 16 has no structure block size: its end is found by the walk.
  if (fdt_version(fdt) < 17) {
    if (!offset_in_blob(header_size, totalsize, fdt_off_dt_struct(fdt))) return -FDT_ERR_TRUNCATED;
  } else if (!block_in_blob(header_size, totalsize, fdt_off_dt_struct(fdt),
                            fdt_size_dt_struct(fdt))) {
    return -FDT_ERR_TRUNCATED;
  }
  if (!block_in_blob(header_size, totalsize, fdt_off_dt_strings(fdt), fdt_size_dt_strings(fdt)))
    return -FDT_ERR_TRUNCATED;
  return 0;
}

// Version 16 gives no block size, so there only totalsize bounds the range. The sums are 64-bit
// and cannot wrap.
const void *fdt_offset_ptr(const void *fdt, int offset, unsigned int len) {
  if (offset < 0) return nullptr;
  uint64_t end = uint64_t{static_cast<uint32_t>(offset)} + len;
  if (fdt_off_dt_struct(fdt) + end > fdt_totalsize(fdt)) return nullptr;
  if (fdt_version(fdt) >= 17 && end > fdt_size_dt_struct(fdt)) return nullptr;
  return static_cast<const uint8_t *>(fdt) + fdt_off_dt_struct(fdt) + offset;
}

// *nextoffset holds an error code until the token has passed its checks. Callers therefore tell a
// real FDT_END, with *nextoffset >= 0, from a failure that also returns FDT_END.
uint32_t fdt_next_tag(const void *fdt, int startoffset, int *nextoffset) {
  *nextoffset = -FDT_ERR_TRUNCATED;
  const void *tagp = fdt_offset_ptr(fdt, startoffset, FDT_TAGSIZE);
  if (tagp == nullptr) return FDT_END;
  uint32_t tag = fdt32_ld(tagp);
  uint64_t offset = uint64_t{static_cast<uint32_t>(startoffset)} + FDT_TAGSIZE;

  *nextoffset = -FDT_ERR_BADSTRUCTURE;
  switch (tag) {
    case FDT_BEGIN_NODE: {
      // The name runs to its NUL, which must lie inside the block.
      const uint8_t *name = static_cast<const uint8_t *>(tagp) + FDT_TAGSIZE;
      // The token itself was found to lie inside the blob and the block, so neither subtraction
      // can go below zero; the smaller remainder limits the search.
      uint64_t room = fdt_totalsize(fdt) - (uint64_t{fdt_off_dt_struct(fdt)} + offset);
      if (fdt_version(fdt) >= 17 && fdt_size_dt_struct(fdt) - offset < room)
        room = fdt_size_dt_struct(fdt) - offset;
      const void *nul = qv::memchr(name, 0, room);
      if (nul == nullptr) return FDT_END;
      // The NUL counts as part of the token: a root with an empty name at offset 0 ends at 5, and
      // the next token is at 8.
      offset += static_cast<const uint8_t *>(nul) - name + 1;
      break;
    }
    case FDT_PROP: {
      // Only the length word is checked before it is read; the name offset and value are covered
      // by the check after the switch. A property at 8 with a 5-byte value ends at 12 + 8 + 5 =
      // 25, so the next token is at 28.
      const void *lenp = fdt_offset_ptr(fdt, static_cast<int>(offset), 4);
      if (lenp == nullptr) return FDT_END;
      // Length and name offset, then the value.
      offset += 8 + uint64_t{fdt32_ld(lenp)};
      break;
    }
    case FDT_END:
    case FDT_END_NODE:
    case FDT_NOP:
      break;
    default:
      return FDT_END;
  }
  // The size limit comes first: it rejects offsets that the cast to unsigned int in the second
  // test would cut short.
  if (offset > uint64_t{fdt_max_totalsize} ||
      fdt_offset_ptr(fdt, startoffset, static_cast<unsigned int>(offset - startoffset)) == nullptr)
    return FDT_END;
  *nextoffset = static_cast<int>(fdt_tag_align(static_cast<uint32_t>(offset)));
  return tag;
}

// On success the result is the offset just after the node's name, where its properties or subnodes
// begin, not the node's own offset.
int fdt_check_node_offset(const void *fdt, int offset) {
  int next = 0;
  if (offset < 0 || offset % FDT_TAGSIZE != 0 || fdt_next_tag(fdt, offset, &next) != FDT_BEGIN_NODE)
    return -FDT_ERR_BADOFFSET;
  return next;
}

int fdt_check_prop_offset(const void *fdt, int offset) {
  int next = 0;
  if (offset < 0 || offset % FDT_TAGSIZE != 0 || fdt_next_tag(fdt, offset, &next) != FDT_PROP)
    return -FDT_ERR_BADOFFSET;
  return next;
}

int fdt_next_node(const void *fdt, int offset, int *depth) {
  int next = 0;
  // A given node is stepped over first, so the search begins with its contents and reaches its
  // subnodes before its siblings.
  if (offset >= 0) {
    next = fdt_check_node_offset(fdt, offset);
    if (next < 0) return next;
  }
  uint32_t tag;
  do {
    offset = next;
    tag = fdt_next_tag(fdt, offset, &next);
    switch (tag) {
      case FDT_BEGIN_NODE:
        if (depth != nullptr) ++*depth;
        break;
      case FDT_END_NODE:
        // The level where the caller started has been left, so the walk stops here. The result is
        // then not a node offset, and callers must look at *depth to tell.
        if (depth != nullptr && --*depth < 0) return next;
        break;
      case FDT_END:
        // A clean end, or running off a block while only walking (no depth
        // kept), is the end of the tree; anything else is the damage found.
        if (next >= 0 || (next == -FDT_ERR_TRUNCATED && depth == nullptr)) return -FDT_ERR_NOTFOUND;
        return next;
      default:
        break;
    }
  } while (tag != FDT_BEGIN_NODE);
  return offset;
}

// Entering a subnode raises depth to 1. In a node without subnodes the first FDT_END_NODE lowers
// it to -1, and the offset returned for that is rejected by the depth test.
int fdt_first_subnode(const void *fdt, int offset) {
  int depth = 0;
  offset = fdt_next_node(fdt, offset, &depth);
  if (offset < 0 || depth != 1) return -FDT_ERR_NOTFOUND;
  return offset;
}

// Depth counts from the parent, so the node at offset is at 1. Entering its child gives 2 and the
// loop goes on; leaving child and node gives 0, and entering the sibling gives 1 again. After the
// last sibling the parent's end takes depth to -1, which means not found.
int fdt_next_subnode(const void *fdt, int offset) {
  int depth = 1;
  // Skip the descendants of the node at offset.
  do {
    offset = fdt_next_node(fdt, offset, &depth);
    if (offset < 0 || depth < 1) return -FDT_ERR_NOTFOUND;
  } while (depth > 1);
  return offset;
}

}  // namespace qv
