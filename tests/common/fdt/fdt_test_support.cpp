/*
 * Loads the devicetree files that the tests run on and derives damaged copies from a single tree.
 * The files are read once and shared. For the damage, the header of the intact tree gives the
 * block positions, a plain token walk finds places inside the structure block, and each copy gets
 * an edit there or in the header. Most copies are then resized to the totalsize they claim, so the
 * edit has to come before the resizing. The token walk does little checking of its own and needs
 * an intact tree.
 */
#include "tests/common/fdt/fdt_test_support.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace fdt_test {

const std::vector<CorpusTree> &corpus() {
  // Filled on the first call and kept until the program ends, so callers may hold references and
  // pointers into it.
  static const std::vector<CorpusTree> trees = [] {
    std::vector<CorpusTree> found;
    for (const auto &entry : std::filesystem::directory_iterator(QV_TESTDATA "/fdt")) {
      if (entry.path().extension() != ".dtb") continue;
      std::ifstream in(entry.path(), std::ios::binary);
      found.push_back(
          {entry.path().filename().string(), Blob(std::istreambuf_iterator<char>(in), {})});
    }
    // Directory order is unspecified; sorting gives the same test order on each machine.
    std::sort(found.begin(), found.end(),
              [](const CorpusTree &a, const CorpusTree &b) { return a.name < b.name; });
    return found;
  }();
  return trees;
}

// Reads a big-endian word: 00 00 01 2c gives 300. Nothing checks the range, so offset + 3 must lie
// inside the blob. The widening to uint32_t matters for the top byte, which as a promoted int
// could be shifted into the sign bit.
uint32_t load32(const Blob &blob, size_t offset) {
  return uint32_t{blob[offset]} << 24 | uint32_t{blob[offset + 1]} << 16 |
         uint32_t{blob[offset + 2]} << 8 | blob[offset + 3];
}

void store32(Blob &blob, size_t offset, uint32_t value) {
  for (int i = 0; i < 4; ++i) blob[offset + i] = static_cast<uint8_t>(value >> (24 - 8 * i));
}

namespace {

constexpr size_t header_size = 40;

// The variant's buffer ends at its totalsize (never inside the header).
Blob fit(Blob bytes) {
  // The totalsize is read after the edit, so cutting a tree takes no more than storing a smaller
  // value. A larger one is filled up with zeros, which means a huge one would really be allocated.
  size_t total = load32(bytes, totalsize_field);
  bytes.resize(std::max(total, header_size), 0);
  return bytes;
}

Blob with_field(const Blob &tree, size_t field, uint32_t value) {
  Blob copy = tree;
  store32(copy, field, value);
  return fit(copy);
}

// Offsets (from the blob's start) of the structure block's tokens of the
// given kind, found by a plain walk of an intact tree.
std::vector<size_t> tokens(const Blob &tree, uint32_t kind) {
  std::vector<size_t> found;
  // Positions count from the start of the blob, so the rounding to 4 below is right only when the
  // structure block itself starts at a multiple of 4.
  size_t at = load32(tree, off_dt_struct_field);
  size_t end = at + load32(tree, size_dt_struct_field);
  while (at + 4 <= end) {
    uint32_t tag = load32(tree, at);
    if (tag == kind) found.push_back(at);
    if (tag == 1) {
      // The name follows the tag and is padded after its NUL: for a tag at 100 and the name
      // "cpus", the NUL is at 108 and the next token at 112.
      size_t name = at + 4;
      while (name < end && tree[name] != 0) ++name;
      at = (name + 1 + 3) & ~size_t{3};
    } else if (tag == 3) {
      // Tag, length and name offset take 12 bytes before the value: a tag at 200 with a length of
      // 5 leads to 217, rounded up to 220.
      at = (at + 12 + load32(tree, at + 4) + 3) & ~size_t{3};
    } else if (tag == 9) {
      break;
    } else {
      at += 4;
    }
  }
  return found;
}

}  // namespace

std::vector<Variant> damaged_variants(const Blob &tree) {
  const uint32_t total = load32(tree, totalsize_field);
  const uint32_t st = load32(tree, off_dt_struct_field);
  const uint32_t st_size = load32(tree, size_dt_struct_field);
  const uint32_t str = load32(tree, off_dt_strings_field);
  const uint32_t str_size = load32(tree, size_dt_strings_field);
  const uint32_t rsv = load32(tree, off_mem_rsvmap_field);

  std::vector<Variant> v;
  v.push_back({"intact", tree});
  // A cut at 39 is below the header size, so that buffer keeps 40 bytes while its field says 39.
  // The other cuts fall inside the reservation map, the structure block and the strings.
  for (uint32_t cut : {39u, 40u, rsv + 8, st + 4, st + st_size / 2, st + st_size - 1, str,
                       str + str_size / 2, total - 1}) {
    // A cut that would not shorten the tree is left out.
    if (cut < total)
      v.push_back({"cut at " + std::to_string(cut), with_field(tree, totalsize_field, cut)});
  }
  // Beyond INT32_MAX: refused by every operation that checks the header; the
  // others stay inside the intact blocks, so the buffer keeps its size.
  Blob huge = tree;
  // Stored without fit, which would try to allocate 2 GiB.
  store32(huge, totalsize_field, 0x80000000u);
  v.push_back({"totalsize huge", huge});
  // The values near 2^32 are there because adding a block size to them can overflow 32 bits.
  for (uint32_t off : {0u, 8u, 36u, total, total + 4, 0xFFFFFFF0u, rsv})
    v.push_back({"struct at " + std::to_string(off), with_field(tree, off_dt_struct_field, off)});
  for (uint32_t off : {0u, total, total - 1, 0xFFFFFFFFu, st, str + 1})
    v.push_back({"strings at " + std::to_string(off), with_field(tree, off_dt_strings_field, off)});
  for (uint32_t off : {0u, 8u, total, total - 8, st, 0xFFFFFFF8u})
    v.push_back({"rsvmap at " + std::to_string(off), with_field(tree, off_mem_rsvmap_field, off)});
  for (uint32_t size : {0u, 4u, st_size - 4, st_size + 4, total, 0xFFFFFFFFu})
    v.push_back(
        {"struct size " + std::to_string(size), with_field(tree, size_dt_struct_field, size)});
  // With an empty strings block, str_size - 1 wraps round to 0xFFFFFFFF and is one more huge size.
  for (uint32_t size : {0u, str_size - 1, str_size + 1, total, 0xFFFFFFFFu})
    v.push_back(
        {"strings size " + std::to_string(size), with_field(tree, size_dt_strings_field, size)});
  v.push_back({"magic", with_field(tree, 0, 0xd00dfeee)});
  v.push_back({"version 16", with_field(tree, version_field, 16)});
  v.push_back({"version 18", with_field(tree, version_field, 18)});
  v.push_back({"last comp 17", with_field(tree, last_comp_version_field, 17)});
  v.push_back({"last comp 18", with_field(tree, last_comp_version_field, 18)});
  Blob v16_lc17 = with_field(tree, version_field, 16);
  store32(v16_lc17, last_comp_version_field, 17);
  v.push_back({"version 16 last comp 17", v16_lc17});

  // A node name, and then the structure block, that ends without its NUL.
  std::vector<size_t> nodes = tokens(tree, 1);
  for (size_t node : nodes) {
    size_t nul = node + 4;
    while (tree[nul] != 0) ++nul;
    // The root's name is empty, so its NUL follows the tag directly; the first node with a real
    // name is used, and the loop ends there.
    if (nul == node + 4) continue;
    v.push_back({"name cut at " + std::to_string(nul),
                 with_field(tree, size_dt_struct_field, static_cast<uint32_t>(nul - st))});
    Blob unterminated = tree;
    // Eight bytes cover the NUL, its padding of at most 3 bytes, and the start of the next token,
    // so the name runs on into what follows.
    for (size_t i = nul; i < tree.size() && i < nul + 8; ++i) unterminated[i] = 'x';
    v.push_back({"name unterminated at " + std::to_string(nul), fit(unterminated)});
    break;
  }
  // Strings block cut inside its last string.
  if (str_size > 1)
    v.push_back(
        {"last string unterminated", with_field(tree, size_dt_strings_field, str_size - 1)});

  std::vector<size_t> props = tokens(tree, 3);
  if (!props.empty()) {
    size_t prop = props[props.size() / 2];
    Blob bad_name = tree;
    // The strings block's size is the first name offset that lies outside it.
    store32(bad_name, prop + 8, str_size);
    v.push_back({"name offset at strings end", fit(bad_name)});
    store32(bad_name, prop + 8, 0x7FFFFFFF);
    v.push_back({"name offset huge", fit(bad_name)});
    Blob long_value = tree;
    // Adding the whole block's size makes the value end past the block wherever the property
    // stands.
    store32(long_value, prop + 4, load32(tree, prop + 4) + st_size);
    v.push_back({"value past block", fit(long_value)});
    Blob bad_token = tree;
    store32(bad_token, prop, 0x0000000A);
    v.push_back({"unknown token", fit(bad_token)});
    Blob nop = tree;
    // Only the tag changes, so the property's length, name offset and value are now read as
    // tokens.
    store32(nop, prop, 4);
    v.push_back({"prop made nop", fit(nop)});
  }
  if (nodes.size() > 1) {
    Blob end_early = tree;
    store32(end_early, nodes[nodes.size() / 2], 9);
    v.push_back({"early end token", fit(end_early)});
  }
  std::vector<size_t> ends = tokens(tree, 2);
  if (!ends.empty()) {
    Blob lost_end = tree;
    // The last end token closes the root, so the block's end comes while a node is still open.
    store32(lost_end, ends.back(), 4);
    v.push_back({"last end node lost", fit(lost_end)});
  }
  // A reservation map without its ending entry.
  Blob open_map = tree;
  for (size_t i = rsv; i + 16 <= open_map.size(); i += 16) {
    // The ending entry is recognised by its size alone. Making that size 1 lets a reader of the
    // map run on into the data behind it.
    if (load32(open_map, i + 8) == 0 && load32(open_map, i + 12) == 0) {
      store32(open_map, i + 12, 1);
      break;
    }
  }
  v.push_back({"rsvmap without end", fit(open_map)});
  return v;
}

}  // namespace fdt_test
