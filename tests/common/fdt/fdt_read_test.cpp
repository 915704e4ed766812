// Differential tests of the reading operations against Debian's libfdt: for
// every corpus tree and the damaged variants made from it, both libraries
// answer the same queries with the same results, written into a transcript
// per library that the test compares.
#include <gtest/gtest.h>

#include <sstream>

#include "common/fdt/fdt.h"
#include "tests/common/fdt/fdt_test_support.h"
#include "tests/common/fdt/oracle.h"

namespace {

using fdt_test::Blob;

// Passed to transcript as its Api parameter. The member names and signatures must stay the same as
// in Theirs, since the one template body is compiled against both.
struct Ours {
  static int check_header(const void *f) { return qv::fdt_check_header(f); }
  static uint32_t next_tag(const void *f, int o, int *n) { return qv::fdt_next_tag(f, o, n); }
  static int next_node(const void *f, int o, int *d) { return qv::fdt_next_node(f, o, d); }
  static int first_subnode(const void *f, int o) { return qv::fdt_first_subnode(f, o); }
  static int next_subnode(const void *f, int o) { return qv::fdt_next_subnode(f, o); }
  static const char *get_name(const void *f, int o, int *l) { return qv::fdt_get_name(f, o, l); }
  static int subnode_offset(const void *f, int o, const char *n) {
    return qv::fdt_subnode_offset(f, o, n);
  }
  static int subnode_offset_namelen(const void *f, int o, const char *n, int l) {
    return qv::fdt_subnode_offset_namelen(f, o, n, l);
  }
  static int path_offset(const void *f, const char *p) { return qv::fdt_path_offset(f, p); }
  static const void *getprop(const void *f, int o, const char *n, int *l) {
    return qv::fdt_getprop(f, o, n, l);
  }
  static int num_mem_rsv(const void *f) { return qv::fdt_num_mem_rsv(f); }
  static int get_mem_rsv(const void *f, int n, uint64_t *a, uint64_t *s) {
    return qv::fdt_get_mem_rsv(f, n, a, s);
  }
};

// The counterpart of Ours. A query added to transcript needs a forwarding member in both structs.
struct Theirs {
  static int check_header(const void *f) { return oracle::check_header(f); }
  static uint32_t next_tag(const void *f, int o, int *n) { return oracle::next_tag(f, o, n); }
  static int next_node(const void *f, int o, int *d) { return oracle::next_node(f, o, d); }
  static int first_subnode(const void *f, int o) { return oracle::first_subnode(f, o); }
  static int next_subnode(const void *f, int o) { return oracle::next_subnode(f, o); }
  static const char *get_name(const void *f, int o, int *l) { return oracle::get_name(f, o, l); }
  static int subnode_offset(const void *f, int o, const char *n) {
    return oracle::subnode_offset(f, o, n);
  }
  static int subnode_offset_namelen(const void *f, int o, const char *n, int l) {
    return oracle::subnode_offset_namelen(f, o, n, l);
  }
  static int path_offset(const void *f, const char *p) { return oracle::path_offset(f, p); }
  static const void *getprop(const void *f, int o, const char *n, int *l) {
    return oracle::getprop(f, o, n, l);
  }
  static int num_mem_rsv(const void *f) { return oracle::num_mem_rsv(f); }
  static int get_mem_rsv(const void *f, int n, uint64_t *a, uint64_t *s) {
    return oracle::get_mem_rsv(f, n, a, s);
  }
};

// What to ask of every variant, taken from the intact tree.
struct Queries {
  int walk_end = 0;                                   // offsets probed: -4 .. walk_end
  std::vector<std::pair<int, std::string>> props;     // node offset, property name
  std::vector<std::pair<int, std::string>> subnodes;  // parent offset, subnode name
  std::vector<std::string> paths;
  // Asked of the intact tree only: damage can turn an alias into one that
  // names itself, on which libfdt recurses without end.
  std::vector<std::string> alias_paths;
};

// The tree is walked with the oracle alone, so a fault in our reading code cannot change what is
// asked. The offsets and names are later used on damaged variants as well, where an offset may no
// longer be the start of a node.
Queries queries_for(const Blob &tree) {
  Queries q;
  const void *f = tree.data();
  // The extra 8 bytes make transcript probe offsets at and just past the end of the structure
  // block.
  q.walk_end = static_cast<int>(fdt_test::load32(tree, fdt_test::size_dt_struct_field)) + 8;
  const std::vector<std::string> absent = {"nonexistent", "", "reg@0"};
  q.paths = {"/", "//", "/nonexistent", "/aliases", "/chosen/"};
  q.alias_paths = {"", "nonexistent", "serial0", "serial0/x", "chosen"};
  std::vector<std::pair<int, std::string>> stack;  // depth -> (offset, path)
  int depth = 0;
  for (int node = oracle::next_node(f, -1, &depth); node >= 0 && depth >= 0;
       node = oracle::next_node(f, node, &depth)) {
    int len = 0;
    std::string name = oracle::get_name(f, node, &len);
    // Cutting the stack to depth entries drops earlier siblings and their descendants and keeps
    // the ancestors, so stack[depth - 1] is the parent. Going from depth 3 back to depth 1 leaves
    // only the root.
    stack.resize(static_cast<size_t>(depth));
    // The root is "/" but is stored as an empty string, so its children do not start with two
    // slashes: "soc" becomes "/soc", and "uart@9" below it becomes "/soc/uart@9".
    std::string path = depth == 0 ? "/" : (depth == 1 ? "" : stack[depth - 1].second) + "/" + name;
    if (depth > 0) {
      int parent = stack[depth - 1].first;
      q.subnodes.push_back({parent, name});
      // The name without its unit address, "uart" for "uart@9", asks how both libraries match a
      // shortened name. A name without '@' stays whole, because substr accepts npos as a length,
      // and is simply asked twice.
      std::string base = name.substr(0, name.find('@'));
      q.subnodes.push_back({parent, base});
      q.paths.push_back(path);
      q.paths.push_back(path + "/");
      // Doubled slashes at the start and in the middle ask whether empty path components are
      // skipped alike.
      q.paths.push_back("/" + path + "//nonexistent");
      // Only the last component loses its unit address: "/soc/uart@9" gives "/soc/uart".
      q.paths.push_back(path.substr(0, path.rfind('/') + 1) + base);
    }
    stack.push_back({node, depth == 0 ? "" : path});
    std::istringstream names(oracle::property_names(f, node));
    for (std::string prop; std::getline(names, prop);) q.props.push_back({node, prop});
    for (const std::string &name : absent) {
      q.props.push_back({node, name});
      q.subnodes.push_back({node, name});
    }
    // The limit is tested after a whole node has been added, so the list can end somewhat above
    // 4000. Nodes further on are then not asked about by name.
    if (q.props.size() > 4000) break;
  }
  // Aliases whose value is an absolute path (libfdt also follows relative
  // ones, and loops on an alias naming itself).
  int aliases_node = oracle::path_offset(f, "/aliases");
  std::istringstream aliases(oracle::property_names(f, aliases_node));
  for (std::string alias; std::getline(aliases, alias);) {
    int len = 0;
    const char *value =
        static_cast<const char *>(oracle::getprop(f, aliases_node, alias.c_str(), &len));
    // The length is tested first, because a failed lookup gives a null value and a negative
    // length. A value without its final NUL is passed over as well.
    if (len < 1 || value[0] != '/' || value[len - 1] != '\0') continue;
    q.alias_paths.push_back(alias);
    q.alias_paths.push_back(alias + "/nonexistent");
  }
  return q;
}

// Writes each answer of one library as text, so that comparing two libraries becomes comparing two
// strings. Error codes and output parameters are written too, which makes a difference on a
// refused query show up like any other.
template <class Api>
std::string transcript(const void *f, const Queries &q, bool intact) {
  const char *base = static_cast<const char *>(f);
  // Pointers are written as distances from the blob's start, so transcripts of the same bytes at
  // different addresses can be equal.
  auto at = [base](const void *p) {
    return p == nullptr ? std::string("null") : std::to_string(static_cast<const char *>(p) - base);
  };
  std::ostringstream out;
  out << "check " << Api::check_header(f) << "\n";

  // Declared outside the loop, so when a call leaves it unwritten, the line shows the value from
  // the call before.
  int next = 0;
  // The offsets run -4, 0, 1, 2 and so on to 8, then 12, 16 and up. The single steps near the
  // start cover misaligned offsets, and the steps of 4 keep the transcript short.
  for (int offset = -4; offset <= q.walk_end; offset += (offset >= 0 && offset < 8) ? 1 : 4) {
    uint32_t tag = Api::next_tag(f, offset, &next);
    int depth = 0;
    int node = Api::next_node(f, offset, &depth);
    int len = 0;
    const char *name = Api::get_name(f, offset, &len);
    out << "@" << offset << " tag " << tag << " next " << next << " node " << node << "/" << depth
        << " first " << Api::first_subnode(f, offset) << " sibling " << Api::next_subnode(f, offset)
        << " name " << at(name) << "/" << len << "\n";
  }
  int depth = 0;
  int steps = 0;
  // The negative result that ends the walk is written before the break, together with the final
  // depth. The step limit ends a walk that would otherwise not finish on a damaged tree.
  for (int node = Api::next_node(f, -1, &depth); steps < 10000; ++steps) {
    out << "walk " << node << "/" << depth << "\n";
    if (node < 0) break;
    node = Api::next_node(f, node, &depth);
  }
  steps = 0;
  // The depth pointer is optional, so the walk without one is a case of its own.
  for (int node = Api::next_node(f, -1, nullptr); steps < 10000; ++steps) {
    out << "plain walk " << node << "\n";
    if (node < 0) break;
    node = Api::next_node(f, node, nullptr);
  }
  for (const auto &[node, name] : q.props) {
    int len = 0;
    const void *value = Api::getprop(f, node, name.c_str(), &len);
    out << "prop " << node << " " << name << " " << at(value) << "/" << len << "\n";
  }
  // The second lookup passes only half of the name's length, so "memory" is asked as "mem". This
  // shows that the length counts and not the NUL.
  for (const auto &[node, name] : q.subnodes) {
    out << "subnode " << node << " " << name << " " << Api::subnode_offset(f, node, name.c_str())
        << " "
        << Api::subnode_offset_namelen(f, node, name.c_str(), static_cast<int>(name.size() / 2))
        << "\n";
  }
  for (const std::string &path : q.paths)
    out << "path " << path << " " << Api::path_offset(f, path.c_str()) << "\n";
  for (const std::string &path : q.alias_paths)
    if (intact) out << "alias path " << path << " " << Api::path_offset(f, path.c_str()) << "\n";
  int count = Api::num_mem_rsv(f);
  out << "rsv " << count << "\n";
  // The indices go from one before the first entry to one beyond the ending entry. When the count
  // itself is an error, -1 to 2 are asked all the same.
  for (int n = -1; n <= (count < 0 ? 2 : count + 1); ++n) {
    uint64_t address = 0, size = 0;
    int err = Api::get_mem_rsv(f, n, &address, &size);
    // Address and size start at 0 and are written even when the call fails, so a library that
    // fills them before refusing is noticed.
    out << "rsv " << n << " " << err << " " << address << "+" << size << "\n";
  }
  return out.str();
}

// The first line where two transcripts part, with its neighbours.
std::string first_difference(const std::string &ours, const std::string &theirs) {
  std::istringstream a(ours), b(theirs);
  std::string la, lb;
  for (int line = 1;; ++line) {
    bool more_a = static_cast<bool>(std::getline(a, la));
    bool more_b = static_cast<bool>(std::getline(b, lb));
    if (!more_a && !more_b) return "";
    // Comparing more_a with more_b catches a transcript that ends early where the other one
    // continues with an empty line.
    if (la != lb || more_a != more_b)
      return "line " + std::to_string(line) + "\n  ours:   " + la + "\n  libfdt: " + lb;
  }
}

// An empty corpus would let the loops in the other tests pass without having compared anything.
TEST(FdtRead, CorpusIsThere) { ASSERT_GE(fdt_test::corpus().size(), 100u); }

TEST(FdtRead, EveryTreeAndDamagedVariantReadsLikeLibfdt) {
  int compared = 0;
  for (const auto &tree : fdt_test::corpus()) {
    // The queries are made once per tree, so its variants are all asked the same questions.
    Queries q = queries_for(tree.bytes);
    for (const auto &variant : fdt_test::damaged_variants(tree.bytes)) {
      // Decided by the bytes and not by the label: an edit that stores the value already there
      // leaves an intact tree, on which the alias paths can be asked.
      bool intact = variant.bytes == tree.bytes;
      std::string diff = first_difference(transcript<Ours>(variant.bytes.data(), q, intact),
                                          transcript<Theirs>(variant.bytes.data(), q, intact));
      EXPECT_EQ(diff, "") << tree.name << ", " << variant.what;
      ++compared;
    }
  }
  // Guards against a variant list or a corpus that has shrunk unnoticed.
  EXPECT_GT(compared, 5000);
}

// Deliberate difference: the legacy versions below 16 are not read at all.
TEST(FdtRead, LegacyVersionsAreRefused) {
  for (uint32_t version : {1u, 2u, 3u, 15u}) {
    Blob tree = fdt_test::corpus().front().bytes;
    fdt_test::store32(tree, fdt_test::version_field, version);
    // With 1 here the field is not above any of the tested versions, so the refusal comes from the
    // version itself.
    fdt_test::store32(tree, fdt_test::last_comp_version_field, 1);
    EXPECT_EQ(qv::fdt_check_header(tree.data()), -qv::FDT_ERR_BADVERSION) << version;
    EXPECT_EQ(qv::fdt_path_offset(tree.data(), "/"), -qv::FDT_ERR_BADVERSION) << version;
  }
}

// Deliberate difference: an alias must be a NUL-terminated absolute path.
TEST(FdtRead, AliasesThatAreNoAbsolutePathAreBadPaths) {
  for (const auto &tree : fdt_test::corpus()) {
    if (tree.name != "aliases.dtb") continue;
    const void *f = tree.bytes.data();
    for (const char *alias : {"loop", "nonull", "relative", "empty", "loop/x"})
      EXPECT_EQ(qv::fdt_path_offset(f, alias), -qv::FDT_ERR_BADPATH) << alias;
    EXPECT_EQ(qv::fdt_path_offset(f, "ss1"), oracle::path_offset(f, "/subnode@1/subsubnode"));
    // Without this line, two lookups failing with the same code would pass as equal.
    EXPECT_GT(qv::fdt_path_offset(f, "ss1"), 0);
    // Returning here leaves the FAIL below for a corpus that lacks this tree.
    return;
  }
  FAIL() << "aliases.dtb is missing";
}

// Deliberate difference: a blob at any address is read, byte by byte.
TEST(FdtRead, UnalignedBlobReadsAsAligned) {
  for (const auto &tree : fdt_test::corpus()) {
    Queries q = queries_for(tree.bytes);
    std::string aligned = transcript<Ours>(tree.bytes.data(), q, true);
    // Shifts of 1 and 2 misalign the 32-bit words. A shift of 4 keeps those aligned and misaligns
    // only the 64-bit reservation entries.
    for (size_t shift : {1, 2, 4}) {
      Blob moved(tree.bytes.size() + shift);
      std::copy(tree.bytes.begin(), tree.bytes.end(), moved.begin() + static_cast<long>(shift));
      // The shifted pointer is the base that transcript measures from, so the offsets it writes
      // must equal those of the aligned blob.
      EXPECT_EQ(first_difference(transcript<Ours>(moved.data() + shift, q, true), aligned), "")
          << tree.name << " at +" << shift;
    }
  }
}

}  // namespace
