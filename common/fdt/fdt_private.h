// Helpers shared by the files of the devicetree library.
#pragma once

#include "common/fdt/fdt.h"

namespace qv {

constexpr int32_t fdt_max_totalsize = 0x7fffffff;

inline uint64_t fdt64_ld(const void *p) {
  const uint8_t *b = static_cast<const uint8_t *>(p);
  return (uint64_t{fdt32_ld(b)} << 32) | fdt32_ld(b + 4);
}

inline void fdt_set_header_field(void *fdt, uint32_t offset, uint32_t value) {
  fdt32_st(static_cast<uint8_t *>(fdt) + offset, value);
}

inline uint32_t fdt_tag_align(uint32_t offset) {
  return (offset + FDT_TAGSIZE - 1) & ~(FDT_TAGSIZE - 1);
}

// The header size that a tree of this version has.
inline uint32_t fdt_header_size(const void *fdt) {
  return fdt_version(fdt) >= 17 ? FDT_V17_HEADER_SIZE : FDT_V16_HEADER_SIZE;
}

// Magic, version and totalsize: the checks every reading operation starts with.
int fdt_ro_probe(const void *fdt);

// The offset after the node token at offset, or -FDT_ERR_BADOFFSET.
int fdt_check_node_offset(const void *fdt, int offset);

// The offset after the property token at offset, or -FDT_ERR_BADOFFSET.
int fdt_check_prop_offset(const void *fdt, int offset);

// The string at stroffset in the strings block with its length in *lenp, or
// null with the error in *lenp (-FDT_ERR_BADOFFSET outside the block,
// -FDT_ERR_TRUNCATED when not NUL-terminated inside it).
const char *fdt_get_string(const void *fdt, int stroffset, int *lenp);

// The property called name of the node at nodeoffset, as the offset of its
// FDT_PROP token, with its value length in *lenp; or a negative error.
int fdt_find_property(const void *fdt, int nodeoffset, const char *name, int namelen, int *lenp);

// Writable pointer into the structure block (the offset is already checked).
inline uint8_t *fdt_struct_ptr(void *fdt, uint32_t offset) {
  return static_cast<uint8_t *>(fdt) + fdt_off_dt_struct(fdt) + offset;
}

}  // namespace qv
