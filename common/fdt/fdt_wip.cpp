// Changes in place: the tree keeps its size and layout.
#include "common/fdt/fdt_private.h"

namespace qv {

int fdt_setprop_inplace(void *fdt, int nodeoffset, const char *name, const void *val, int len) {
  int proplen = 0;
  const void *value = fdt_getprop(fdt, nodeoffset, name, &proplen);
  if (value == nullptr) return proplen;
  if (proplen != len) return -FDT_ERR_NOSPACE;
  if (len != 0) qv::memcpy(const_cast<void *>(value), val, static_cast<size_t>(len));
  return 0;
}

}  // namespace qv
