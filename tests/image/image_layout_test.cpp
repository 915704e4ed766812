// The image file read back as a boot loader and a PE loader see it: header
// words, PE/COFF fields and sections, the extension table, the size trailer,
// and the payload, which must decode to exactly the kernel that was packed.
#include <gtest/gtest.h>
#include <lzma.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace {

using bytes = std::vector<uint8_t>;

bytes read_file(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  EXPECT_TRUE(f.good()) << path;
  return bytes(std::istreambuf_iterator<char>(f), {});
}

// at() throws on an offset beyond the file, so a truncated image fails the test instead of reading
// past the vector. Bytes 4D 5A give 0x5A4D.
uint32_t le16(const bytes &b, size_t at) { return b.at(at) | b.at(at + 1) << 8; }
uint32_t le32(const bytes &b, size_t at) { return le16(b, at) | le16(b, at + 2) << 16; }

struct image_case {
  std::string image;
  std::string kernel;
};

// GoogleTest finds this by argument-dependent lookup and shows the image path as the parameter
// instead of a dump of the object's bytes.
void PrintTo(const image_case &c, std::ostream *os) { *os << c.image; }

// The build passes the list as one string, such as "a.img:a.bin|b.img:b.bin". The first colon
// splits an item, so an image path must contain neither a colon nor a bar.
std::vector<image_case> all_cases() {
  std::vector<image_case> cases;
  std::stringstream list(QV_IMAGE_CASES);
  std::string item;
  while (std::getline(list, item, '|')) {
    size_t colon = item.find(':');
    cases.push_back({item.substr(0, colon), item.substr(colon + 1)});
  }
  return cases;
}

class image_layout : public testing::TestWithParam<image_case> {
 protected:
  void SetUp() override {
    img = read_file(GetParam().image);
    kernel = read_file(GetParam().kernel);
    // A fatal failure here skips the test body, which lets the tests index the header area
    // directly.
    ASSERT_GE(img.size(), 0x2000u);
  }
  bytes img;
  bytes kernel;
};

constexpr uint32_t pe_offset = 0x40;
// The 4-byte signature and the 20-byte COFF header come first, giving 0x58. The optional header
// takes 0x90 bytes, 96 fixed plus six directories of 8, so the section table starts at 0xE8.
constexpr uint32_t optional_header = pe_offset + 0x18;
constexpr uint32_t section_table = optional_header + 0x90;

struct pe_section {
  std::string name;
  uint32_t virtual_size, virtual_address, raw_size, raw_pointer, characteristics;
};

pe_section section(const bytes &img, int index) {
  size_t at = section_table + 40 * index;
  pe_section s;
  s.name.assign(reinterpret_cast<const char *>(&img[at]),
                strnlen(reinterpret_cast<const char *>(&img[at]), 8));
  s.virtual_size = le32(img, at + 8);
  s.virtual_address = le32(img, at + 12);
  s.raw_size = le32(img, at + 16);
  s.raw_pointer = le32(img, at + 20);
  for (size_t f = at + 24; f < at + 36; ++f) EXPECT_EQ(img[f], 0) << "relocation/line fields";
  s.characteristics = le32(img, at + 36);
  return s;
}

TEST_P(image_layout, header_words_lead_a_boot_loader_to_the_entry) {
  // Stored little-endian, the word begins with "MZ" for a PE loader. As an A32 instruction it is
  // an exclusive-or of r5 with a constant, so executing it twice leaves r5 as it was.
  EXPECT_EQ(le32(img, 0x00), 0xE2255A4Du);
  EXPECT_EQ(le32(img, 0x04), 0xE2255A4Du);
  for (uint32_t at = 0x08; at < 0x20; at += 4) EXPECT_EQ(le32(img, at), 0xE1A00000u);
  uint32_t branch = le32(img, 0x20);
  EXPECT_EQ(branch >> 24, 0xEAu);
  // In A32 state the program counter reads 8 bytes ahead, so the base is 0x20 + 8. The offset
  // counts words: 0x3F6 * 4 = 0xFD8, and 0x28 + 0xFD8 = 0x1000.
  EXPECT_EQ(0x28 + ((branch & 0xFFFFFF) << 2), 0x1000u) << "branch to the first code";
  EXPECT_EQ(le32(img, 0x24), 0x016F2818u);
  EXPECT_EQ(le32(img, 0x28), 0u);
  EXPECT_EQ(le32(img, 0x2C), img.size()) << "end address is the file size";
  EXPECT_EQ(le32(img, 0x30), 0x04030201u);
  EXPECT_EQ(le32(img, 0x34), 0x45454545u);
  EXPECT_EQ(le32(img, 0x3C), pe_offset);
  EXPECT_EQ(le32(img, 0x138), 0xE320F000u);
  EXPECT_EQ(le32(img, 0x13C), 0xE320F000u);
  // Fatal on purpose, so a bad fill reports its first byte and not thousands of them.
  for (size_t at = 0x140; at < 0x1000; ++at) ASSERT_EQ(img[at], 0) << "at " << at;
}

TEST_P(image_layout, pe_headers_describe_a_relocatable_efi_application) {
  EXPECT_EQ(le32(img, pe_offset), 0x00004550u);
  EXPECT_EQ(le16(img, 0x44), 0x01C2u);
  EXPECT_EQ(le16(img, 0x46), 2u);
  EXPECT_EQ(le32(img, 0x48) | le32(img, 0x4C) | le32(img, 0x50), 0u);
  EXPECT_EQ(le16(img, 0x54), 0x90u);
  uint32_t characteristics = le16(img, 0x56);
  EXPECT_EQ(characteristics, 0x0306u);
  EXPECT_EQ(characteristics & 0x0001, 0u) << "relocations are not stripped";
  EXPECT_EQ(le16(img, 0x58), 0x010Bu);
  EXPECT_EQ(img[0x5A], 0x02);
  EXPECT_EQ(img[0x5B], 0x14);

  pe_section text = section(img, 0);
  pe_section data = section(img, 1);
  EXPECT_EQ(text.name, ".text");
  EXPECT_EQ(data.name, ".data");
  EXPECT_EQ(text.characteristics, 0x60000020u);
  EXPECT_EQ(data.characteristics, 0xC0000040u);

  EXPECT_EQ(le32(img, 0x5C), text.raw_size) << "SizeOfCode";
  EXPECT_EQ(le32(img, 0x60), data.virtual_size) << "SizeOfInitializedData";
  EXPECT_EQ(le32(img, 0x64), 0u);
  uint32_t entry = le32(img, 0x68);
  EXPECT_GE(entry, text.virtual_address);
  EXPECT_LT(entry, text.virtual_address + text.virtual_size);
  EXPECT_EQ(entry % 4, 0u) << "A32 entry point";
  EXPECT_EQ(le32(img, 0x6C), 0x1000u);
  EXPECT_EQ(le32(img, 0x70), data.virtual_address);
  EXPECT_EQ(le32(img, 0x74), 0u);
  EXPECT_EQ(le32(img, 0x78), 0x1000u);
  EXPECT_EQ(le32(img, 0x7C), 0x200u);
  EXPECT_EQ(le32(img, 0x80), 0u);
  EXPECT_EQ(le16(img, 0x84), 1u);
  EXPECT_EQ(le16(img, 0x86), 0u);
  EXPECT_EQ(le32(img, 0x88) | le32(img, 0x8C), 0u);
  uint32_t size_of_image = le32(img, 0x90);
  EXPECT_EQ(le32(img, 0x94), 0x1000u);
  EXPECT_EQ(le32(img, 0x98), 0u);
  EXPECT_EQ(le16(img, 0x9C), 10u);
  EXPECT_EQ(le16(img, 0x9E), 0u);
  for (uint32_t at = 0xA0; at < 0xB4; at += 4) EXPECT_EQ(le32(img, at), 0u);
  EXPECT_EQ(le32(img, 0xB4), 6u);
  for (uint32_t at = 0xB8; at < 0xE8; at += 4)
    EXPECT_EQ(le32(img, at), 0u) << "no imports, relocations or signature";

  // Every section at a file offset equal to its relative virtual address.
  EXPECT_EQ(text.virtual_address, 0x1000u);
  EXPECT_EQ(text.raw_pointer, text.virtual_address);
  EXPECT_EQ(text.virtual_size, text.raw_size);
  EXPECT_EQ(text.virtual_address + text.virtual_size, data.virtual_address);
  EXPECT_EQ(data.virtual_address % 0x1000, 0u);
  EXPECT_EQ(data.raw_pointer, data.virtual_address);
  EXPECT_EQ(data.raw_size % 0x200, 0u);
  EXPECT_EQ(data.raw_pointer + data.raw_size, img.size()) << "the file ends with .data";
  EXPECT_GE(data.virtual_size, data.raw_size);
  // .data's virtual extent covers BSS, stack and the whole 64 KiB heap.
  EXPECT_GE(data.virtual_size, data.raw_size + 0x1000 + 0x10000);
  EXPECT_EQ(size_of_image % 0x1000, 0u);
  EXPECT_GE(size_of_image, data.virtual_address + data.virtual_size);
}

TEST_P(image_layout, extension_table_trailer_and_payload) {
  uint32_t table = le32(img, 0x38);
  ASSERT_EQ(table % 4, 0u);
  ASSERT_LT(table + 28, img.size());
  EXPECT_EQ(le32(img, table), 6u);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(&img[table + 4]), 4), "QVTB");
  uint32_t trailer = le32(img, table + 8);
  EXPECT_EQ(le32(img, table + 16), 0x8000u) << "kernel_load_offset";
  EXPECT_EQ(le32(img, table + 20), 0x10000u) << "heap_size";
  EXPECT_EQ(le32(img, table + 4 * le32(img, table)), 0u) << "the list ends after one entry";

  pe_section data = section(img, 1);
  ASSERT_LE(trailer + 4, data.virtual_address);
  EXPECT_EQ(le32(img, trailer), kernel.size()) << "size trailer";
  for (size_t at = trailer + 4; at < data.virtual_address; ++at)
    ASSERT_EQ(img[at], 0) << "zero fill at " << at;

  // The payload is one XZ stream that ends right at the trailer: find its
  // start from the stream footer's backward size and the index.
  ASSERT_GE(trailer, 12u + 12u);
  const uint8_t *footer = &img[trailer - 12];
  ASSERT_EQ(footer[10], 'Y');
  ASSERT_EQ(footer[11], 'Z');
  EXPECT_EQ(footer[9], 0x01) << "CRC32 check";

  lzma_stream_flags flags;
  ASSERT_EQ(lzma_stream_footer_decode(&flags, footer), LZMA_OK);
  size_t index_start = trailer - 12 - flags.backward_size;
  lzma_index *index = nullptr;
  uint64_t memlimit = UINT64_MAX;
  size_t pos = index_start;
  ASSERT_EQ(lzma_index_buffer_decode(&index, &memlimit, nullptr, img.data(), &pos, trailer - 12),
            LZMA_OK);
  EXPECT_EQ(lzma_index_block_count(index), kernel.empty() ? 0u : 1u) << "one block";
  EXPECT_EQ(lzma_index_uncompressed_size(index), kernel.size());
  size_t stream_start = trailer - lzma_index_file_size(index);
  lzma_index_end(index, nullptr);
  ASSERT_EQ(std::memcmp(&img[stream_start],
                        "\xFD"
                        "7zXZ",
                        6),
            0)
      << "stream magic";

  if (!kernel.empty()) {
    // Block header: two filters, the ARM branch converter then LZMA2.
    const uint8_t *block = &img[stream_start + 12];
    EXPECT_EQ(block[1] & 0x03, 1) << "two filters";
    size_t at = 2;
    for (int size_field : {0x40, 0x80})
      if (block[1] & size_field)
        while (block[at++] & 0x80) {
        }
    EXPECT_EQ(block[at], 0x07) << "ARM branch converter first";
    EXPECT_EQ(block[at + 1], 0x00) << "without a start offset";
    EXPECT_EQ(block[at + 2], 0x21) << "then LZMA2";
  }

  bytes out(kernel.size() + 1);
  size_t in_pos = stream_start, out_pos = 0;
  uint64_t limit = UINT64_MAX;
  ASSERT_EQ(lzma_stream_buffer_decode(&limit, 0, nullptr, img.data(), &in_pos, trailer, out.data(),
                                      &out_pos, out.size()),
            LZMA_OK);
  EXPECT_EQ(in_pos, trailer);
  out.resize(out_pos);
  EXPECT_TRUE(out == kernel) << "payload decodes to the kernel";
}

INSTANTIATE_TEST_SUITE_P(images, image_layout, testing::ValuesIn(all_cases()),
                         [](const testing::TestParamInfo<image_case> &info) {
                           std::string name =
                               info.param.image.substr(info.param.image.rfind('/') + 1);
                           for (char &c : name)
                             if (!isalnum(static_cast<unsigned char>(c))) c = '_';
                           return name;
                         });

}  // namespace
