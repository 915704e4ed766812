// Flattened devicetree library: the operations of libfdt that the image uses,
// with libfdt's names, argument orders, return conventions and semantics.
//
// Format: a big-endian header (magic 0xd00dfeed), then the memory reservation
// block (16-byte entries of address and size, ended by an entry of size 0),
// the structure block (32-bit tokens FDT_BEGIN_NODE with the NUL-terminated
// node name, FDT_PROP with length, name offset and value, FDT_END_NODE,
// FDT_NOP, FDT_END; every token on a 4-byte boundary) and the strings block
// of NUL-terminated property names. Versions 16 and 17 are read; version 17
// is written. Legacy versions below 16 give -FDT_ERR_BADVERSION.
//
// Conventions:
// - Offsets are byte offsets into the structure block; a node offset is the
//   offset of its FDT_BEGIN_NODE token, the root node is at offset 0.
// - Functions returning int return an offset or length >= 0, or a negative
//   -FDT_ERR_* code. Functions returning a pointer return null on failure and
//   store the negative code in *lenp (when lenp is not null).
// - Every read is bounded by the blob's totalsize and by the offsets and sizes
//   in its header; a damaged blob gives an error code, never an access outside
//   the blob or the caller's buffer. The blob may lie at any address: fields
//   are read and written byte by byte (unlike libfdt, no 8-byte alignment is
//   required of the blob).
// - Nothing is allocated, and the library has no writable state: it can run
//   before relocation and without a global offset table.
// - The operations that change a tree need version 17 with the blocks in the
//   order reservation map, structure, strings, and room for the change inside
//   totalsize (else -FDT_ERR_BADVERSION, -FDT_ERR_BADLAYOUT, -FDT_ERR_NOSPACE).
//   A value passed to them must not lie inside the tree it changes.
#pragma once

#include "common/freestanding.h"

namespace qv {

constexpr uint32_t FDT_MAGIC = 0xd00dfeed;
constexpr uint32_t FDT_TAGSIZE = 4;

// Structure block tokens.
constexpr uint32_t FDT_BEGIN_NODE = 1;
constexpr uint32_t FDT_END_NODE = 2;
constexpr uint32_t FDT_PROP = 3;
constexpr uint32_t FDT_NOP = 4;
constexpr uint32_t FDT_END = 9;

// Versions: the one written, and the oldest a version-17 tree stays readable by.
constexpr uint32_t FDT_FIRST_SUPPORTED_VERSION = 16;
constexpr uint32_t FDT_LAST_SUPPORTED_VERSION = 17;
constexpr uint32_t FDT_LAST_COMPATIBLE_VERSION = 16;

// Header layout: field offsets, and the header size of versions 16 and 17.
constexpr uint32_t FDT_HEADER_MAGIC = 0;
constexpr uint32_t FDT_HEADER_TOTALSIZE = 4;
constexpr uint32_t FDT_HEADER_OFF_DT_STRUCT = 8;
constexpr uint32_t FDT_HEADER_OFF_DT_STRINGS = 12;
constexpr uint32_t FDT_HEADER_OFF_MEM_RSVMAP = 16;
constexpr uint32_t FDT_HEADER_VERSION = 20;
constexpr uint32_t FDT_HEADER_LAST_COMP_VERSION = 24;
constexpr uint32_t FDT_HEADER_BOOT_CPUID_PHYS = 28;
constexpr uint32_t FDT_HEADER_SIZE_DT_STRINGS = 32;
constexpr uint32_t FDT_HEADER_SIZE_DT_STRUCT = 36;
constexpr uint32_t FDT_V16_HEADER_SIZE = 36;
constexpr uint32_t FDT_V17_HEADER_SIZE = 40;
constexpr uint32_t FDT_RESERVE_ENTRY_SIZE = 16;

// Error codes, returned negated.
constexpr int FDT_ERR_NOTFOUND = 1;   // no such node or property
constexpr int FDT_ERR_EXISTS = 2;     // the node to add exists already
constexpr int FDT_ERR_NOSPACE = 3;    // the buffer or totalsize is too small
constexpr int FDT_ERR_BADOFFSET = 4;  // an offset that is not a node/property/string
constexpr int FDT_ERR_BADPATH = 5;    // a malformed path or unknown alias
constexpr int FDT_ERR_BADPHANDLE = 6;
constexpr int FDT_ERR_BADSTATE = 7;
constexpr int FDT_ERR_TRUNCATED = 8;      // the blob ends early or a block lies outside it
constexpr int FDT_ERR_BADMAGIC = 9;       // not a devicetree
constexpr int FDT_ERR_BADVERSION = 10;    // a version this library does not handle
constexpr int FDT_ERR_BADSTRUCTURE = 11;  // the structure block is damaged
constexpr int FDT_ERR_BADLAYOUT = 12;     // blocks out of order for a change
constexpr int FDT_ERR_INTERNAL = 13;
constexpr int FDT_ERR_BADNCELLS = 14;
constexpr int FDT_ERR_BADVALUE = 15;
constexpr int FDT_ERR_BADOVERLAY = 16;
constexpr int FDT_ERR_NOPHANDLES = 17;
constexpr int FDT_ERR_BADFLAGS = 18;
constexpr int FDT_ERR_ALIGNMENT = 19;

// A big-endian 32-bit number at any address.
inline uint32_t fdt32_ld(const void *p) {
  const uint8_t *b = static_cast<const uint8_t *>(p);
  return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
}

// Stores a 32-bit number big-endian at any address, as a property's cells hold it.
inline void fdt32_st(void *p, uint32_t value) {
  uint8_t *b = static_cast<uint8_t *>(p);
  b[0] = static_cast<uint8_t>(value >> 24);
  b[1] = static_cast<uint8_t>(value >> 16);
  b[2] = static_cast<uint8_t>(value >> 8);
  b[3] = static_cast<uint8_t>(value);
}

inline uint32_t fdt_header_field(const void *fdt, uint32_t offset) {
  return fdt32_ld(static_cast<const uint8_t *>(fdt) + offset);
}

// Header fields, read without any check (call fdt_check_header first).
inline uint32_t fdt_magic(const void *fdt) { return fdt_header_field(fdt, FDT_HEADER_MAGIC); }
inline uint32_t fdt_totalsize(const void *fdt) {
  return fdt_header_field(fdt, FDT_HEADER_TOTALSIZE);
}
inline uint32_t fdt_off_dt_struct(const void *fdt) {
  return fdt_header_field(fdt, FDT_HEADER_OFF_DT_STRUCT);
}
inline uint32_t fdt_off_dt_strings(const void *fdt) {
  return fdt_header_field(fdt, FDT_HEADER_OFF_DT_STRINGS);
}
inline uint32_t fdt_off_mem_rsvmap(const void *fdt) {
  return fdt_header_field(fdt, FDT_HEADER_OFF_MEM_RSVMAP);
}
inline uint32_t fdt_version(const void *fdt) { return fdt_header_field(fdt, FDT_HEADER_VERSION); }
inline uint32_t fdt_last_comp_version(const void *fdt) {
  return fdt_header_field(fdt, FDT_HEADER_LAST_COMP_VERSION);
}
inline uint32_t fdt_boot_cpuid_phys(const void *fdt) {
  return fdt_header_field(fdt, FDT_HEADER_BOOT_CPUID_PHYS);
}
inline uint32_t fdt_size_dt_strings(const void *fdt) {
  return fdt_header_field(fdt, FDT_HEADER_SIZE_DT_STRINGS);
}
// Only meaningful from version 17 on.
inline uint32_t fdt_size_dt_struct(const void *fdt) {
  return fdt_header_field(fdt, FDT_HEADER_SIZE_DT_STRUCT);
}

// --- Header and structure walk (fdt.cpp) ---

// Checks that fdt is a devicetree this library reads: 0, or
// -FDT_ERR_BADMAGIC (wrong magic), -FDT_ERR_BADVERSION (version below 16,
// last compatible version above 17 or above the version), -FDT_ERR_TRUNCATED
// (totalsize below the header size or above INT32_MAX; the reservation map,
// the structure block or the strings block not inside the blob after the
// header). Reads the header only.
int fdt_check_header(const void *fdt);

// Pointer to len bytes at offset in the structure block, or null when they
// do not lie inside the blob (and, from version 17, inside the block).
const void *fdt_offset_ptr(const void *fdt, int offset, unsigned int len);

// The token at startoffset; *nextoffset receives the offset of the next one.
// A token that is missing, unknown or does not fit returns FDT_END with
// *nextoffset = -FDT_ERR_TRUNCATED (no token readable at startoffset) or
// -FDT_ERR_BADSTRUCTURE (unknown token, unterminated name, value outside the
// block). Reads the structure block only; the header is not checked.
uint32_t fdt_next_tag(const void *fdt, int startoffset, int *nextoffset);

// The node after offset in structure order (any depth); offset < 0 starts at
// the root. When depth is not null, *depth is raised by one per node entered
// and lowered by one per node left; once it drops below 0 the offset after
// the end of the node left is returned. Returns -FDT_ERR_NOTFOUND at the end
// of the tree, -FDT_ERR_BADOFFSET when offset >= 0 is not a node,
// -FDT_ERR_TRUNCATED or -FDT_ERR_BADSTRUCTURE for a damaged block.
int fdt_next_node(const void *fdt, int offset, int *depth);

// The first subnode of the node at offset, or the subnode after the one at
// offset; -FDT_ERR_NOTFOUND when there is none (also for any error).
int fdt_first_subnode(const void *fdt, int offset);
int fdt_next_subnode(const void *fdt, int offset);

// --- Read-only operations (fdt_ro.cpp) ---
// fdt_get_name, fdt_subnode_offset, fdt_path_offset and fdt_get_mem_rsv first
// check magic, version and totalsize as fdt_check_header does (without the
// block checks) and return its error.

// The name of the node at nodeoffset (the root's is ""), its length in *len.
// Fails with -FDT_ERR_BADOFFSET when nodeoffset is not a node.
const char *fdt_get_name(const void *fdt, int nodeoffset, int *len);

// The subnode of parentoffset called name (namelen bytes). A name without
// "@" also matches a node "name@unit". Returns -FDT_ERR_NOTFOUND, or the
// errors of fdt_next_node (-FDT_ERR_BADOFFSET for a parent that is no node).
int fdt_subnode_offset_namelen(const void *fdt, int parentoffset, const char *name, int namelen);
int fdt_subnode_offset(const void *fdt, int parentoffset, const char *name);

// The node at path, a "/"-separated list of names from the root (repeated
// "/" are skipped; "/" alone is the root, offset 0). A path that does not
// begin with "/" begins with an alias: a property of /aliases whose value,
// an absolute path, replaces the first component. Returns -FDT_ERR_BADPATH
// for an unknown alias (or one whose value is no absolute NUL-terminated
// path), else the errors of fdt_subnode_offset.
int fdt_path_offset_namelen(const void *fdt, const char *path, int namelen);
int fdt_path_offset(const void *fdt, const char *path);

// The value of the property called name (namelen bytes) of the node at
// nodeoffset, its length in *lenp. Null with *lenp = -FDT_ERR_NOTFOUND when
// the node has no such property, -FDT_ERR_BADOFFSET when nodeoffset is not a
// node, -FDT_ERR_TRUNCATED/-FDT_ERR_BADSTRUCTURE for a damaged block. A
// property whose name offset lies outside the strings block, or whose name is
// not NUL-terminated inside it, matches no name; so does every property while
// magic, version or totalsize are wrong.
const void *fdt_getprop_namelen(const void *fdt, int nodeoffset, const char *name, int namelen,
                                int *lenp);
const void *fdt_getprop(const void *fdt, int nodeoffset, const char *name, int *lenp);

// The number of memory reservation entries before the ending entry of size
// 0, or -FDT_ERR_TRUNCATED when the map runs out of the blob without one.
// The header is not checked.
int fdt_num_mem_rsv(const void *fdt);

// Entry n of the memory reservation map into *address and *size: 0, or
// -FDT_ERR_BADOFFSET when the entry does not lie inside the blob.
int fdt_get_mem_rsv(const void *fdt, int n, uint64_t *address, uint64_t *size);

// --- Changes that resize the tree (fdt_rw.cpp) ---

// Adds an empty node called name as the first subnode of parentoffset (after
// the parent's properties). Returns the new node's offset, -FDT_ERR_EXISTS
// when the parent has a subnode of that name, -FDT_ERR_NOSPACE when totalsize
// leaves no room, or the errors of fdt_subnode_offset.
int fdt_add_subnode(void *fdt, int parentoffset, const char *name);

// Sets the property name of the node at nodeoffset to the len bytes at val:
// replaces the value of an existing property (growing or shrinking the tree)
// or adds the property before the node's first property, adding its name to
// the strings block unless there already. Returns 0, -FDT_ERR_NOSPACE,
// -FDT_ERR_BADOFFSET, -FDT_ERR_BADVALUE for len < 0, or the errors of
// fdt_getprop.
int fdt_setprop(void *fdt, int nodeoffset, const char *name, const void *val, int len);

// Removes memory reservation entry n: 0, or -FDT_ERR_NOTFOUND when n is not
// below fdt_num_mem_rsv.
int fdt_del_mem_rsv(void *fdt, int n);

// Copies the tree fdt into buf of bufsize bytes as a version-17 tree whose
// totalsize is bufsize, reordering the blocks when they are out of order.
// fdt and buf may overlap. Returns 0, the error of fdt_check_header, or
// -FDT_ERR_NOSPACE when the tree does not fit (an overlapping reordered copy
// also needs room after the source inside buf).
int fdt_open_into(const void *fdt, void *buf, int bufsize);

// Moves the blocks together behind the header and sets totalsize to the size
// used. Returns 0, or the errors of a change.
int fdt_pack(void *fdt);

// --- In-place changes (fdt_wip.cpp) ---

// Overwrites the value of an existing property with len bytes of the same
// length: 0, -FDT_ERR_NOSPACE when len differs from the present length, or
// the errors of fdt_getprop. Works on versions 16 and 17; the tree keeps its
// size and layout.
int fdt_setprop_inplace(void *fdt, int nodeoffset, const char *name, const void *val, int len);

// --- Empty tree (fdt_empty_tree.cpp) ---

// Writes into buf a tree of one root node without properties and an empty
// reservation map, with totalsize bufsize; the whole buffer is cleared first.
// Returns 0, or -FDT_ERR_NOSPACE when bufsize is below 80 bytes.
int fdt_create_empty_tree(void *buf, int bufsize);

}  // namespace qv
