// Shared pieces of the devicetree tests: the corpus, header edits, and the
// damaged variants made from each corpus tree.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace fdt_test {

using Blob = std::vector<uint8_t>;

struct CorpusTree {
  std::string name;
  Blob bytes;
};

// Every .dtb of the devicetree corpus, sorted by name.
const std::vector<CorpusTree> &corpus();

uint32_t load32(const Blob &blob, size_t offset);
void store32(Blob &blob, size_t offset, uint32_t value);

// Header field offsets.
constexpr size_t totalsize_field = 4;
constexpr size_t off_dt_struct_field = 8;
constexpr size_t off_dt_strings_field = 12;
constexpr size_t off_mem_rsvmap_field = 16;
constexpr size_t version_field = 20;
constexpr size_t last_comp_version_field = 24;
constexpr size_t size_dt_strings_field = 32;
constexpr size_t size_dt_struct_field = 36;

struct Variant {
  std::string what;
  Blob bytes;
};

// The tree itself and damaged copies of it: cut short, block offsets and
// sizes out of range, overlapping blocks, unterminated names and strings,
// damaged tokens, wrong magic and versions. The buffer of a variant always
// ends at its totalsize (or after the header, if that is smaller), so any
// read past totalsize is caught by AddressSanitizer.
std::vector<Variant> damaged_variants(const Blob &tree);

}  // namespace fdt_test
