// Read-only operations: names, lookups by name and path, properties, the
// memory reservation map.
#include "common/fdt/fdt_private.h"

namespace qv {

namespace {

// The offset of the first property token at or after offset (skipping NOPs),
// -FDT_ERR_NOTFOUND when the node's properties end there.
int next_property(const void *fdt, int offset) {
  // The loop skips FDT_NOP only; a node start or end token means the properties are over, since
  // they come before the subnodes.
  uint32_t tag;
  do {
    int next = 0;
    tag = fdt_next_tag(fdt, offset, &next);
    // A failed read also comes back as FDT_END, with the error in next, and is passed on. A real
    // end token here means the tree stopped inside an open node.
    if (tag == FDT_END) return next >= 0 ? -FDT_ERR_BADSTRUCTURE : next;
    if (tag == FDT_PROP) return offset;
    offset = next;
  } while (tag == FDT_NOP);
  return -FDT_ERR_NOTFOUND;
}

bool string_equals(const void *fdt, int stroffset, const char *s, int len) {
  int slen = 0;
  const char *p = fdt_get_string(fdt, stroffset, &slen);
  // Comparing the lengths first demands a full match, so "reg" does not match "reg-names", and
  // keeps memcmp inside the string.
  return p != nullptr && slen == len && qv::memcmp(p, s, static_cast<size_t>(len)) == 0;
}

bool node_name_equals(const void *fdt, int offset, const char *s, int len) {
  int olen = 0;
  const char *p = fdt_get_name(fdt, offset, &olen);
  // With olen at least len, p[len] is at worst the name's own NUL, so the reads below stay in the
  // name.
  if (p == nullptr || olen < len || qv::memcmp(p, s, static_cast<size_t>(len)) != 0) return false;
  if (p[len] == '\0') return true;
  // "name" also names "name@unit", unless it carries a unit address itself.
  return p[len] == '@' && qv::memchr(s, '@', static_cast<size_t>(len)) == nullptr;
}

// Pointer to the memory reservation entry n, or null outside the blob.
const uint8_t *mem_rsv_entry(const void *fdt, int n) {
  if (n < 0) return nullptr;
  // The product is taken in 64 bits because a large n times 16 would wrap in 32 and could pass the
  // size test.
  uint64_t offset =
      fdt_off_mem_rsvmap(fdt) + uint64_t{static_cast<uint32_t>(n)} * FDT_RESERVE_ENTRY_SIZE;
  if (offset + FDT_RESERVE_ENTRY_SIZE > fdt_totalsize(fdt)) return nullptr;
  return static_cast<const uint8_t *>(fdt) + offset;
}

}  // namespace

// lenp must not be null: it is written on success and on failure.
const char *fdt_get_string(const void *fdt, int stroffset, int *lenp) {
  int err = fdt_ro_probe(fdt);
  if (err == 0) {
    err = -FDT_ERR_BADOFFSET;
    uint32_t totalsize = fdt_totalsize(fdt);
    uint32_t absoffset = static_cast<uint32_t>(stroffset) + fdt_off_dt_strings(fdt);
    if (stroffset >= 0 && absoffset < totalsize) {
      // At first the string may run to the end of the blob; from version 17 the strings block
      // limits it further. With totalsize 200, the block at 100 with size 30 and stroffset 10, len
      // drops from 90 to 20.
      uint32_t len = totalsize - absoffset;
      bool inside = true;
      if (fdt_version(fdt) >= 17) {
        uint32_t size = fdt_size_dt_strings(fdt);
        inside = static_cast<uint32_t>(stroffset) < size;
        if (inside && size - static_cast<uint32_t>(stroffset) < len)
          len = size - static_cast<uint32_t>(stroffset);
      }
      if (inside) {
        const char *s = static_cast<const char *>(fdt) + absoffset;
        const char *nul = static_cast<const char *>(qv::memchr(s, 0, len));
        if (nul != nullptr) {
          *lenp = static_cast<int>(nul - s);
          return s;
        }
        err = -FDT_ERR_TRUNCATED;
      }
    }
  }
  *lenp = err;
  return nullptr;
}

const char *fdt_get_name(const void *fdt, int nodeoffset, int *len) {
  int err = fdt_ro_probe(fdt);
  if (err == 0) err = fdt_check_node_offset(fdt, nodeoffset);
  if (err < 0) {
    if (len != nullptr) *len = err;
    return nullptr;
  }
  // The node check has found the NUL inside the block.
  const char *name =
      static_cast<const char *>(fdt_offset_ptr(fdt, nodeoffset, FDT_TAGSIZE)) + FDT_TAGSIZE;
  if (len != nullptr) *len = static_cast<int>(qv::strlen(name));
  return name;
}

int fdt_subnode_offset_namelen(const void *fdt, int offset, const char *name, int namelen) {
  int err = fdt_ro_probe(fdt);
  if (err < 0) return err;
  int depth = 0;
  // depth counts from the starting node: 1 is a direct child, deeper nodes are walked past without
  // comparison, and a negative value means the starting node has closed.
  for (; offset >= 0 && depth >= 0; offset = fdt_next_node(fdt, offset, &depth))
    if (depth == 1 && node_name_equals(fdt, offset, name, namelen)) return offset;
  // With depth not negative, offset holds the error that ended the walk, or the negative offset
  // the caller passed in.
  return depth < 0 ? -FDT_ERR_NOTFOUND : offset;
}

int fdt_subnode_offset(const void *fdt, int parentoffset, const char *name) {
  return fdt_subnode_offset_namelen(fdt, parentoffset, name, static_cast<int>(qv::strlen(name)));
}

int fdt_path_offset_namelen(const void *fdt, const char *path, int namelen) {
  int err = fdt_ro_probe(fdt);
  if (err < 0) return err;
  const char *p = path;
  const char *end = path + namelen;
  int offset = 0;

  if (namelen < 0) return -FDT_ERR_BADPATH;
  if (*path != '/') {
    // An alias names the first component; its value is an absolute path,
    // resolved here without aliases.
    const char *q = static_cast<const char *>(qv::memchr(p, '/', static_cast<size_t>(end - p)));
    if (q == nullptr) q = end;
    int aliases = fdt_path_offset(fdt, "/aliases");
    int alias_len = 0;
    const char *alias = static_cast<const char *>(
        fdt_getprop_namelen(fdt, aliases, p, static_cast<int>(q - p), &alias_len));
    // The NUL must lie inside the value for the strlen below to stay in it. The leading slash
    // keeps the recursive call out of this branch, so aliases cannot chain.
    if (alias == nullptr || alias_len < 1 || alias[0] != '/' ||
        qv::memchr(alias, 0, static_cast<size_t>(alias_len)) == nullptr)
      return -FDT_ERR_BADPATH;
    // For "serial0/port" with serial0 set to "/soc/uart", this finds /soc/uart and the loop goes
    // on from "/port". An error needs no test here, as the loop hands a negative offset back.
    offset = fdt_path_offset_namelen(fdt, alias, static_cast<int>(qv::strlen(alias)));
    p = q;
  }

  while (p < end) {
    // Repeated slashes count as one, and a trailing slash yields the node reached so far, so "/"
    // gives the root at offset 0.
    while (*p == '/') {
      ++p;
      if (p == end) return offset;
    }
    const char *q = static_cast<const char *>(qv::memchr(p, '/', static_cast<size_t>(end - p)));
    if (q == nullptr) q = end;
    offset = fdt_subnode_offset_namelen(fdt, offset, p, static_cast<int>(q - p));
    if (offset < 0) return offset;
    p = q;
  }
  return offset;
}

int fdt_path_offset(const void *fdt, const char *path) {
  return fdt_path_offset_namelen(fdt, path, static_cast<int>(qv::strlen(path)));
}

int fdt_find_property(const void *fdt, int nodeoffset, const char *name, int namelen, int *lenp) {
  int offset = fdt_check_node_offset(fdt, nodeoffset);
  for (offset = offset < 0 ? offset : next_property(fdt, offset); offset >= 0;) {
    // A property starts with 12 bytes: the token, the value length at 4 and the name's string
    // offset at 8. A name that cannot be read counts as no match.
    const uint8_t *prop = static_cast<const uint8_t *>(fdt_offset_ptr(fdt, offset, 12));
    if (string_equals(fdt, static_cast<int>(fdt32_ld(prop + 8)), name, namelen)) {
      *lenp = static_cast<int>(fdt32_ld(prop + 4));
      return offset;
    }
    int next = fdt_check_prop_offset(fdt, offset);
    offset = next < 0 ? next : next_property(fdt, next);
  }
  return offset;
}

const void *fdt_getprop_namelen(const void *fdt, int nodeoffset, const char *name, int namelen,
                                int *lenp) {
  int len = 0;
  int offset = fdt_find_property(fdt, nodeoffset, name, namelen, &len);
  if (offset < 0) {
    if (lenp != nullptr) *lenp = offset;
    return nullptr;
  }
  if (lenp != nullptr) *lenp = len;
  // An empty value still gives a non-null pointer with length 0, which sets it apart from a
  // missing property.
  return static_cast<const uint8_t *>(fdt_offset_ptr(fdt, offset, 12)) + 12;
}

const void *fdt_getprop(const void *fdt, int nodeoffset, const char *name, int *lenp) {
  return fdt_getprop_namelen(fdt, nodeoffset, name, static_cast<int>(qv::strlen(name)), lenp);
}

int fdt_num_mem_rsv(const void *fdt) {
  for (int n = 0;; ++n) {
    const uint8_t *entry = mem_rsv_entry(fdt, n);
    if (entry == nullptr) return -FDT_ERR_TRUNCATED;
    // Size alone marks the ending entry; its address is not looked at. The header is not probed
    // here, so callers do that first.
    if (fdt64_ld(entry + 8) == 0) return n;
  }
}

int fdt_get_mem_rsv(const void *fdt, int n, uint64_t *address, uint64_t *size) {
  int err = fdt_ro_probe(fdt);
  if (err < 0) return err;
  // Only the blob's end limits n, so n equal to the entry count returns the ending entry, with
  // size 0.
  const uint8_t *entry = mem_rsv_entry(fdt, n);
  if (entry == nullptr) return -FDT_ERR_BADOFFSET;
  *address = fdt64_ld(entry);
  *size = fdt64_ld(entry + 8);
  return 0;
}

}  // namespace qv
