/*
 * Hands each call to libfdt, and turns trees into text with two readers of its own. property_names
 * lists the names at one node, while dump writes a whole blob, so that two blobs can be compared
 * as strings. Nothing is kept between calls, so libfdt's negative error codes reach the caller as
 * they are, except in the two readers: dump writes such codes into its text and property_names
 * just stops.
 */
#include "tests/common/fdt/oracle.h"

#include <libfdt.h>

#include <cstdio>

namespace oracle {

int check_header(const void *fdt) { return fdt_check_header(fdt); }
uint32_t next_tag(const void *fdt, int offset, int *nextoffset) {
  return fdt_next_tag(fdt, offset, nextoffset);
}
int next_node(const void *fdt, int offset, int *depth) { return fdt_next_node(fdt, offset, depth); }
int first_subnode(const void *fdt, int offset) { return fdt_first_subnode(fdt, offset); }
int next_subnode(const void *fdt, int offset) { return fdt_next_subnode(fdt, offset); }
const char *get_name(const void *fdt, int offset, int *len) {
  return fdt_get_name(fdt, offset, len);
}
int subnode_offset(const void *fdt, int parent, const char *name) {
  return fdt_subnode_offset(fdt, parent, name);
}
int subnode_offset_namelen(const void *fdt, int parent, const char *name, int namelen) {
  return fdt_subnode_offset_namelen(fdt, parent, name, namelen);
}
int path_offset(const void *fdt, const char *path) { return fdt_path_offset(fdt, path); }
const void *getprop(const void *fdt, int node, const char *name, int *len) {
  return fdt_getprop(fdt, node, name, len);
}
int num_mem_rsv(const void *fdt) { return fdt_num_mem_rsv(fdt); }
int get_mem_rsv(const void *fdt, int n, uint64_t *address, uint64_t *size) {
  return fdt_get_mem_rsv(fdt, n, address, size);
}

// Adding a node or resizing a property moves bytes inside the blob, so offsets taken earlier may
// no longer hold.
int add_subnode(void *fdt, int parent, const char *name) {
  return fdt_add_subnode(fdt, parent, name);
}
int setprop(void *fdt, int node, const char *name, const void *val, int len) {
  return fdt_setprop(fdt, node, name, val, len);
}
// Overwrites the value where it lies, so len must equal the present length and offsets stay good.
int setprop_inplace(void *fdt, int node, const char *name, const void *val, int len) {
  return fdt_setprop_inplace(fdt, node, name, val, len);
}
int del_mem_rsv(void *fdt, int n) { return fdt_del_mem_rsv(fdt, n); }
int add_mem_rsv(void *fdt, uint64_t address, uint64_t size) {
  return fdt_add_mem_rsv(fdt, address, size);
}
int open_into(const void *fdt, void *buf, int bufsize) { return fdt_open_into(fdt, buf, bufsize); }
int create_empty_tree(void *buf, int bufsize) { return fdt_create_empty_tree(buf, bufsize); }
int pack(void *fdt) { return fdt_pack(fdt); }

std::string property_names(const void *fdt, int node) {
  std::string names;
  int prop;
  // The loop stops at any negative offset, so a node without properties and a bad node offset both
  // give "".
  fdt_for_each_property_offset(prop, fdt, node) {
    const char *name = nullptr;
    int len = 0;
    if (fdt_getprop_by_offset(fdt, prop, &name, &len) != nullptr && name != nullptr) {
      names += name;
      names += '\n';
    }
  }
  return names;
}

std::string dump(const void *fdt) {
  std::string out = "check " + std::to_string(fdt_check_header(fdt)) + "\n";
  // A negative count is printed too, and then skips the loop.
  int count = fdt_num_mem_rsv(fdt);
  out += "rsv " + std::to_string(count) + "\n";
  for (int i = 0; i < count; ++i) {
    uint64_t address = 0, size = 0;
    fdt_get_mem_rsv(fdt, i, &address, &size);
    out += std::to_string(address) + "+" + std::to_string(size) + "\n";
  }
  int depth = 0;
  // Starting from -1 enters the root and raises depth to 1, so the root's line is indented by 2
  // spaces and its properties by 3.
  int node = fdt_next_node(fdt, -1, &depth);
  for (; node >= 0; node = fdt_next_node(fdt, node, &depth)) {
    int len = 0;
    const char *name = fdt_get_name(fdt, node, &len);
    out += std::string(static_cast<size_t>(depth) * 2, ' ') + (name ? name : "?") + "\n";
    // Declared outside the loop because the code that ended it is checked afterwards.
    int prop;
    fdt_for_each_property_offset(prop, fdt, node) {
      const char *pname = nullptr;
      const uint8_t *value =
          static_cast<const uint8_t *>(fdt_getprop_by_offset(fdt, prop, &pname, &len));
      out += std::string(static_cast<size_t>(depth) * 2 + 1, ' ') + (pname ? pname : "?") + " =";
      for (int i = 0; value != nullptr && i < len; ++i) {
        // Room for a space, two digits and the NUL: byte 10 becomes " 0a".
        char hex[4];
        std::snprintf(hex, sizeof hex, " %02x", value[i]);
        out += hex;
      }
      out += "\n";
    }
    if (prop != -FDT_ERR_NOTFOUND) out += "props end " + std::to_string(prop) + "\n";
  }
  // A complete walk also ends on -FDT_ERR_NOTFOUND, giving "end -1"; another number means that the
  // walk broke off.
  out += "end " + std::to_string(node) + "\n";
  return out;
}

}  // namespace oracle
