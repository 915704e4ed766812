// Changes that move the blocks: nodes and properties added or resized,
// reservation entries removed, trees copied into a buffer and packed.
#include "common/fdt/fdt_private.h"

namespace qv {

namespace {

constexpr uint32_t packed_rsvmap_offset = 40;  // the version-17 header, 8-byte aligned
static_assert(packed_rsvmap_offset == FDT_V17_HEADER_SIZE);

// Bytes of the reservation map with its ending entry.
uint64_t mem_rsv_size(int entries) {
  return (uint64_t{static_cast<uint32_t>(entries)} + 1) * FDT_RESERVE_ENTRY_SIZE;
}

// The end of the strings block: everything after it is free room.
uint64_t data_size(const void *fdt) {
  return uint64_t{fdt_off_dt_strings(fdt)} + fdt_size_dt_strings(fdt);
}

bool blocks_misordered(const void *fdt, uint64_t rsv_size, uint64_t struct_size) {
  return fdt_off_mem_rsvmap(fdt) < packed_rsvmap_offset ||
         fdt_off_dt_struct(fdt) < fdt_off_mem_rsvmap(fdt) + rsv_size ||
         fdt_off_dt_strings(fdt) < fdt_off_dt_struct(fdt) + struct_size ||
         fdt_totalsize(fdt) < data_size(fdt);
}

// A tree that can be changed: version 17, blocks in order inside the blob,
// and a reservation map that ends before the structure block.
int rw_probe(void *fdt) {
  int err = fdt_ro_probe(fdt);
  if (err < 0) return err;
  if (fdt_version(fdt) < 17) return -FDT_ERR_BADVERSION;
  if (blocks_misordered(fdt, FDT_RESERVE_ENTRY_SIZE, fdt_size_dt_struct(fdt)))
    return -FDT_ERR_BADLAYOUT;
  int entries = fdt_num_mem_rsv(fdt);
  if (entries < 0) return entries;
  if (fdt_off_mem_rsvmap(fdt) + mem_rsv_size(entries) > fdt_off_dt_struct(fdt))
    return -FDT_ERR_BADLAYOUT;
  if (fdt_version(fdt) > 17) fdt_set_header_field(fdt, FDT_HEADER_VERSION, 17);
  return 0;
}

// Replaces oldlen bytes at offset (from the blob's start) by newlen bytes,
// moving everything up to the end of the strings block.
int splice(void *fdt, uint64_t offset, uint64_t oldlen, uint64_t newlen) {
  uint64_t dsize = data_size(fdt);
  if (offset + oldlen > dsize) return -FDT_ERR_BADOFFSET;
  if (dsize - oldlen + newlen > fdt_totalsize(fdt)) return -FDT_ERR_NOSPACE;
  uint8_t *p = static_cast<uint8_t *>(fdt) + offset;
  qv::memmove(p + newlen, p + oldlen, dsize - offset - oldlen);
  return 0;
}

int splice_struct(void *fdt, uint32_t offset, uint64_t oldlen, uint64_t newlen) {
  int err = splice(fdt, uint64_t{fdt_off_dt_struct(fdt)} + offset, oldlen, newlen);
  if (err < 0) return err;
  uint32_t delta = static_cast<uint32_t>(newlen - oldlen);
  fdt_set_header_field(fdt, FDT_HEADER_SIZE_DT_STRUCT, fdt_size_dt_struct(fdt) + delta);
  fdt_set_header_field(fdt, FDT_HEADER_OFF_DT_STRINGS, fdt_off_dt_strings(fdt) + delta);
  return 0;
}

// The offset of name in the strings block, appending it when no string there
// ends with it; *added tells whether it was appended.
int find_add_string(void *fdt, const char *name, bool *added) {
  const char *table = static_cast<const char *>(fdt) + fdt_off_dt_strings(fdt);
  uint32_t size = fdt_size_dt_strings(fdt);
  uint32_t len = static_cast<uint32_t>(qv::strlen(name)) + 1;
  *added = false;
  for (uint32_t at = 0; len <= size && at <= size - len; ++at)
    if (qv::memcmp(table + at, name, len) == 0) return static_cast<int>(at);
  int err = splice(fdt, data_size(fdt), 0, len);
  if (err < 0) return err;
  qv::memcpy(static_cast<uint8_t *>(fdt) + data_size(fdt), name, len);
  fdt_set_header_field(fdt, FDT_HEADER_SIZE_DT_STRINGS, size + len);
  *added = true;
  return static_cast<int>(size);
}

void store_value(uint8_t *data, const void *val, uint32_t len) {
  if (len != 0) qv::memcpy(data, val, len);
  qv::memset(data + len, 0, fdt_tag_align(len) - len);
}

// Copies the blocks of old behind the header of new (which may be old).
void pack_blocks(const void *old, void *fresh, uint64_t rsv_size, uint64_t struct_size) {
  uint32_t rsv_off = fdt_off_mem_rsvmap(old);
  uint32_t struct_off = fdt_off_dt_struct(old);
  uint32_t strings_off = fdt_off_dt_strings(old);
  uint32_t strings_size = fdt_size_dt_strings(old);
  const uint8_t *from = static_cast<const uint8_t *>(old);
  uint8_t *to = static_cast<uint8_t *>(fresh);
  uint64_t new_struct = packed_rsvmap_offset + rsv_size;
  uint64_t new_strings = new_struct + struct_size;
  qv::memmove(to + packed_rsvmap_offset, from + rsv_off, rsv_size);
  qv::memmove(to + new_struct, from + struct_off, struct_size);
  qv::memmove(to + new_strings, from + strings_off, strings_size);
  fdt_set_header_field(fresh, FDT_HEADER_OFF_MEM_RSVMAP, packed_rsvmap_offset);
  fdt_set_header_field(fresh, FDT_HEADER_OFF_DT_STRUCT, static_cast<uint32_t>(new_struct));
  fdt_set_header_field(fresh, FDT_HEADER_SIZE_DT_STRUCT, static_cast<uint32_t>(struct_size));
  fdt_set_header_field(fresh, FDT_HEADER_OFF_DT_STRINGS, static_cast<uint32_t>(new_strings));
  fdt_set_header_field(fresh, FDT_HEADER_SIZE_DT_STRINGS, strings_size);
}

}  // namespace

int fdt_add_subnode(void *fdt, int parentoffset, const char *name) {
  int err = rw_probe(fdt);
  if (err < 0) return err;
  int namelen = static_cast<int>(qv::strlen(name));
  int offset = fdt_subnode_offset_namelen(fdt, parentoffset, name, namelen);
  if (offset >= 0) return -FDT_ERR_EXISTS;
  if (offset != -FDT_ERR_NOTFOUND) return offset;

  // The new node goes after the parent's properties.
  int next = 0;
  if (fdt_next_tag(fdt, parentoffset, &next) != FDT_BEGIN_NODE) return -FDT_ERR_INTERNAL;
  uint32_t tag;
  do {
    offset = next;
    tag = fdt_next_tag(fdt, offset, &next);
  } while (tag == FDT_PROP || tag == FDT_NOP);

  uint32_t name_room = fdt_tag_align(static_cast<uint32_t>(namelen) + 1);
  uint32_t nodelen = FDT_TAGSIZE + name_room + FDT_TAGSIZE;
  err = splice_struct(fdt, static_cast<uint32_t>(offset), 0, nodelen);
  if (err < 0) return err;
  uint8_t *node = fdt_struct_ptr(fdt, static_cast<uint32_t>(offset));
  fdt32_st(node, FDT_BEGIN_NODE);
  qv::memset(node + FDT_TAGSIZE, 0, name_room);
  qv::memcpy(node + FDT_TAGSIZE, name, static_cast<size_t>(namelen));
  fdt32_st(node + FDT_TAGSIZE + name_room, FDT_END_NODE);
  return offset;
}

int fdt_setprop(void *fdt, int nodeoffset, const char *name, const void *val, int len) {
  if (len < 0) return -FDT_ERR_BADVALUE;
  int err = rw_probe(fdt);
  if (err < 0) return err;
  uint32_t size = static_cast<uint32_t>(len);

  int oldlen = 0;
  int offset =
      fdt_find_property(fdt, nodeoffset, name, static_cast<int>(qv::strlen(name)), &oldlen);
  if (offset >= 0) {
    uint32_t data = static_cast<uint32_t>(offset) + 12;
    err =
        splice_struct(fdt, data, fdt_tag_align(static_cast<uint32_t>(oldlen)), fdt_tag_align(size));
    if (err < 0) return err;
    uint8_t *prop = fdt_struct_ptr(fdt, static_cast<uint32_t>(offset));
    fdt32_st(prop + 4, size);
    store_value(prop + 12, val, size);
    return 0;
  }
  if (offset != -FDT_ERR_NOTFOUND) return offset;

  // A new property goes first in the node, right after its name.
  int at = fdt_check_node_offset(fdt, nodeoffset);
  if (at < 0) return at;
  bool added = false;
  int nameoff = find_add_string(fdt, name, &added);
  if (nameoff < 0) return nameoff;
  err = splice_struct(fdt, static_cast<uint32_t>(at), 0, 12 + uint64_t{fdt_tag_align(size)});
  if (err < 0) {
    if (added)
      fdt_set_header_field(fdt, FDT_HEADER_SIZE_DT_STRINGS,
                           fdt_size_dt_strings(fdt) - static_cast<uint32_t>(qv::strlen(name)) - 1);
    return err;
  }
  uint8_t *prop = fdt_struct_ptr(fdt, static_cast<uint32_t>(at));
  fdt32_st(prop, FDT_PROP);
  fdt32_st(prop + 4, size);
  fdt32_st(prop + 8, static_cast<uint32_t>(nameoff));
  store_value(prop + 12, val, size);
  return 0;
}

int fdt_del_mem_rsv(void *fdt, int n) {
  int err = rw_probe(fdt);
  if (err < 0) return err;
  if (n < 0 || n >= fdt_num_mem_rsv(fdt)) return -FDT_ERR_NOTFOUND;
  err = splice(
      fdt, fdt_off_mem_rsvmap(fdt) + uint64_t{static_cast<uint32_t>(n)} * FDT_RESERVE_ENTRY_SIZE,
      FDT_RESERVE_ENTRY_SIZE, 0);
  if (err < 0) return err;
  fdt_set_header_field(fdt, FDT_HEADER_OFF_DT_STRUCT,
                       fdt_off_dt_struct(fdt) - FDT_RESERVE_ENTRY_SIZE);
  fdt_set_header_field(fdt, FDT_HEADER_OFF_DT_STRINGS,
                       fdt_off_dt_strings(fdt) - FDT_RESERVE_ENTRY_SIZE);
  return 0;
}

int fdt_open_into(const void *fdt, void *buf, int bufsize) {
  int err = fdt_check_header(fdt);
  if (err < 0) return err;
  if (bufsize < 0) return -FDT_ERR_NOSPACE;
  int entries = fdt_num_mem_rsv(fdt);
  if (entries < 0) return entries;
  uint64_t rsv_size = mem_rsv_size(entries);

  uint64_t struct_size = fdt_size_dt_struct(fdt);
  if (fdt_version(fdt) < 17) {
    // Version 16 gives no size: the block ends after its FDT_END token.
    int next = 0;
    while (fdt_next_tag(fdt, next, &next) != FDT_END) {
    }
    if (next < 0) return next;
    struct_size = static_cast<uint32_t>(next);
  }

  uint32_t totalsize = fdt_totalsize(fdt);
  uint32_t size = static_cast<uint32_t>(bufsize);
  if (!blocks_misordered(fdt, rsv_size, struct_size)) {
    if (totalsize > size) return -FDT_ERR_NOSPACE;
    qv::memmove(buf, fdt, totalsize);
    fdt_set_header_field(buf, FDT_HEADER_VERSION, 17);
    fdt_set_header_field(buf, FDT_HEADER_SIZE_DT_STRUCT, static_cast<uint32_t>(struct_size));
    fdt_set_header_field(buf, FDT_HEADER_TOTALSIZE, size);
    return 0;
  }

  // Out of order: pack the blocks, into buf unless that would overwrite the
  // source, else into the room after the source, then move them to buf.
  uint64_t newsize = packed_rsvmap_offset + rsv_size + struct_size + fdt_size_dt_strings(fdt);
  if (newsize > size) return -FDT_ERR_NOSPACE;
  uintptr_t source = reinterpret_cast<uintptr_t>(fdt);
  uintptr_t source_end = source + totalsize;
  uintptr_t target = reinterpret_cast<uintptr_t>(buf);
  uint8_t *packed = static_cast<uint8_t *>(buf);
  if (target + newsize > source && target < source_end) {
    if (source_end + newsize > target + size) return -FDT_ERR_NOSPACE;
    packed += source_end - target;
  }
  uint32_t boot_cpuid = fdt_boot_cpuid_phys(fdt);
  pack_blocks(fdt, packed, rsv_size, struct_size);
  fdt_set_header_field(packed, FDT_HEADER_MAGIC, FDT_MAGIC);
  fdt_set_header_field(packed, FDT_HEADER_TOTALSIZE, size);
  fdt_set_header_field(packed, FDT_HEADER_VERSION, 17);
  fdt_set_header_field(packed, FDT_HEADER_LAST_COMP_VERSION, FDT_LAST_COMPATIBLE_VERSION);
  fdt_set_header_field(packed, FDT_HEADER_BOOT_CPUID_PHYS, boot_cpuid);
  qv::memmove(buf, packed, newsize);
  return 0;
}

int fdt_pack(void *fdt) {
  int err = rw_probe(fdt);
  if (err < 0) return err;
  pack_blocks(fdt, fdt, mem_rsv_size(fdt_num_mem_rsv(fdt)), fdt_size_dt_struct(fdt));
  fdt_set_header_field(fdt, FDT_HEADER_TOTALSIZE, static_cast<uint32_t>(data_size(fdt)));
  return 0;
}

}  // namespace qv
