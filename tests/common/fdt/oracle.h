// Debian's libfdt behind plain C++ wrappers, so that its macros never meet
// common/fdt/fdt.h in one translation unit. Same arguments and results as
// the libfdt calls they wrap.
#pragma once

#include <cstdint>
#include <string>

namespace oracle {

int check_header(const void *fdt);
uint32_t next_tag(const void *fdt, int offset, int *nextoffset);
int next_node(const void *fdt, int offset, int *depth);
int first_subnode(const void *fdt, int offset);
int next_subnode(const void *fdt, int offset);
const char *get_name(const void *fdt, int offset, int *len);
int subnode_offset(const void *fdt, int parent, const char *name);
int subnode_offset_namelen(const void *fdt, int parent, const char *name, int namelen);
int path_offset(const void *fdt, const char *path);
const void *getprop(const void *fdt, int node, const char *name, int *len);
int num_mem_rsv(const void *fdt);
int get_mem_rsv(const void *fdt, int n, uint64_t *address, uint64_t *size);

int add_subnode(void *fdt, int parent, const char *name);
int setprop(void *fdt, int node, const char *name, const void *val, int len);
int setprop_inplace(void *fdt, int node, const char *name, const void *val, int len);
int del_mem_rsv(void *fdt, int n);
int add_mem_rsv(void *fdt, uint64_t address, uint64_t size);
int open_into(const void *fdt, void *buf, int bufsize);
int create_empty_tree(void *buf, int bufsize);
int pack(void *fdt);

// Every node (path, depth order) with its properties and values, and the
// reservation entries, as libfdt reads them; errors appear in the text.
std::string dump(const void *fdt);

// The names of the properties of the node at offset, in tree order.
std::string property_names(const void *fdt, int node);

}  // namespace oracle
