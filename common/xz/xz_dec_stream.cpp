// XZ stream decoder: stream header, blocks, index and stream footer, in one
// pass over an input that holds the whole stream.
#include "common/xz/xz_private.h"

namespace qv {
namespace {

// Decodes one XZ stream from memory to memory in a single call. xz_dec_run passes its buffers to
// stream_run, which checks the stream header and then takes the blocks in turn: block_header sets
// up the filters, the LZMA2 decoder writes the output and the ARM filter converts it in place.
// sums_add totals the blocks in s->blocks and the index records in s->index, and the two must
// agree before the footer is checked. xz_dec_init must come first and xz_dec_end last.
constexpr uint8_t xz_header_magic[] = {0xFD, '7', 'z', 'X', 'Z', 0x00};
constexpr uint8_t xz_footer_magic[] = {'Y', 'Z'};
constexpr size_t xz_magic_size = sizeof(xz_header_magic);
constexpr size_t xz_stream_header_size = 12;
constexpr size_t xz_stream_footer_size = 12;
constexpr size_t xz_crc32_size = 4;
constexpr size_t xz_vli_bytes_max = 9;

constexpr uint8_t xz_block_flags_filters_mask = 0x03;
constexpr uint8_t xz_block_flags_reserved_mask = 0x3C;
constexpr uint8_t xz_block_flags_compressed_bit = 0x40;
constexpr uint8_t xz_block_flags_uncompressed_bit = 0x80;
constexpr uint8_t xz_check_type_mask = 0x0F;

constexpr uint64_t xz_filter_lzma2 = 0x21;
constexpr uint64_t xz_filter_arm = 0x07;
constexpr uint32_t xz_lzma2_dict_props_max = 40;
// read_vli yields at most 9 * 7 = 63 bits, so no declared size can equal this value. Being the
// maximum, it also never lowers a limit that it is compared with.
constexpr uint64_t xz_size_unknown = ~uint64_t{0};

uint32_t get_le32(const uint8_t *p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// A variable-length integer of the format: 7 bits per byte, least
// significant first, in the shortest encoding.
bool read_vli(const uint8_t **p, const uint8_t *end, uint64_t *value) {
  uint64_t v = 0;
  for (uint32_t i = 0; i < xz_vli_bytes_max; ++i) {
    if (*p == end) return false;
    const uint8_t byte = *(*p)++;
    // The bytes 0xAC 0x02 give 0x2C + (2 << 7) = 300.
    v |= uint64_t{byte & 0x7Fu} << (7 * i);
    if ((byte & 0x80) == 0) {
      // A final zero byte after others adds no bits: 0x80 0x00 would be a second spelling of 0.
      if (byte == 0 && i != 0) return false;
      *value = v;
      return true;
    }
  }
  return false;
}

// Stands in for a list of records, so memory use does not grow with the number of blocks. Sizes of
// 20 and 30 have the same total as 25 and 25, but feed different bytes to the CRC. The bytes are
// laid out by shifts, independent of the CPU's byte order.
void sums_add(xz_index_sums *sums, uint64_t unpadded, uint64_t uncompressed) {
  uint8_t record[16];
  for (uint32_t i = 0; i < 8; ++i) {
    record[i] = static_cast<uint8_t>(unpadded >> (8 * i));
    record[8 + i] = static_cast<uint8_t>(uncompressed >> (8 * i));
  }
  ++sums->count;
  sums->unpadded += unpadded;
  sums->uncompressed += uncompressed;
  sums->crc = xz_crc32(record, sizeof(record), sums->crc);
}

bool sums_equal(const xz_index_sums *a, const xz_index_sums *b) {
  return a->count == b->count && a->unpadded == b->unpadded && a->uncompressed == b->uncompressed &&
         a->crc == b->crc;
}

// Block header of size bytes whose CRC32 is already verified. Sets the
// branch filter and the sizes the header declares (xz_size_unknown if not).
xz_ret block_header(xz_dec *s, const uint8_t *h, size_t size, uint64_t *compressed,
                    uint64_t *uncompressed) {
  const uint8_t *p = h + 2;
  // Stops short of the CRC32, so that no field can be read out of the checksum bytes.
  const uint8_t *const end = h + size - xz_crc32_size;
  const uint8_t flags = h[1];
  if (flags & xz_block_flags_reserved_mask) return XZ_OPTIONS_ERROR;
  *compressed = *uncompressed = xz_size_unknown;
  if ((flags & xz_block_flags_compressed_bit) && !read_vli(&p, end, compressed))
    return XZ_DATA_ERROR;
  if ((flags & xz_block_flags_uncompressed_bit) && !read_vli(&p, end, uncompressed))
    return XZ_DATA_ERROR;

  uint64_t id, props_size;
  // The flags store the count less one: 0 means LZMA2 alone, 1 means the ARM filter followed by
  // LZMA2.
  const uint32_t filters = (flags & xz_block_flags_filters_mask) + 1u;
  if (filters > 2) return XZ_OPTIONS_ERROR;
  // The filter state outlives a block, so both fields are set again here; otherwise a block
  // without the ARM filter would inherit it from the block before.
  s->bcj->active = false;
  s->bcj->start_offset = 0;
  if (filters == 2) {
    if (!read_vli(&p, end, &id) || !read_vli(&p, end, &props_size)) return XZ_DATA_ERROR;
    if (id != xz_filter_arm) return XZ_OPTIONS_ERROR;
    if (props_size == 4) {
      if (end - p < 4) return XZ_DATA_ERROR;
      s->bcj->start_offset = get_le32(p);
      p += 4;
      // The filter works on whole instructions.
      if (s->bcj->start_offset & 3) return XZ_OPTIONS_ERROR;
    } else if (props_size != 0) {
      return XZ_OPTIONS_ERROR;
    }
    s->bcj->active = true;
  }

  // Reached with one filter or two, since LZMA2 has to be the last in the chain. Its properties
  // are a single byte.
  if (!read_vli(&p, end, &id) || !read_vli(&p, end, &props_size)) return XZ_DATA_ERROR;
  if (id != xz_filter_lzma2 || props_size != 1) return XZ_OPTIONS_ERROR;
  if (p == end) return XZ_DATA_ERROR;
  // The dictionary size only matters to a decoder with its own dictionary,
  // but a value beyond the format's range is not a stream we know.
  if (*p++ > xz_lzma2_dict_props_max) return XZ_OPTIONS_ERROR;

  // What is left before the CRC32 is padding and has to be zero.
  for (; p != end; ++p)
    if (*p != 0) return XZ_OPTIONS_ERROR;
  return XZ_OK;
}

// Decodes the stream at in[0, in_size) into out[0, out_size); on success sets
// *in_used and *out_used.
xz_ret stream_run(xz_dec *s, const uint8_t *const in_start, size_t in_size, uint8_t *const out,
                  size_t out_size, size_t *in_used, size_t *out_used) {
  const uint8_t *in = in_start;
  const uint8_t *const in_end = in_start + in_size;

  // Input shorter than the magic is compared as far as it goes: a wrong byte is a format error,
  // while a correct but short beginning falls through to the data error below.
  const size_t magic_avail = in_size < xz_magic_size ? in_size : xz_magic_size;
  if (memcmp(in, xz_header_magic, magic_avail) != 0) return XZ_FORMAT_ERROR;
  if (in_size < xz_stream_header_size) return XZ_DATA_ERROR;
  if (xz_crc32(in + xz_magic_size, 2, 0) != get_le32(in + xz_magic_size + 2)) return XZ_DATA_ERROR;
  s->stream_flags[0] = in[xz_magic_size];
  s->stream_flags[1] = in[xz_magic_size + 1];
  if (s->stream_flags[0] != 0 || (s->stream_flags[1] & ~xz_check_type_mask) != 0)
    return XZ_OPTIONS_ERROR;
  const uint8_t check = s->stream_flags[1];
  // Other check types are refused before any output is written.
  if (check != static_cast<uint8_t>(xz_check::none) &&
      check != static_cast<uint8_t>(xz_check::crc32))
    return XZ_OPTIONS_ERROR;
  s->check = static_cast<xz_check>(check);
  in += xz_stream_header_size;

  s->blocks = xz_index_sums{};
  s->index = xz_index_sums{};
  size_t written = 0;
  for (;;) {
    if (in == in_end) return XZ_DATA_ERROR;
    // A block header cannot start with zero, so this byte tells the index from another block. A
    // stream without blocks comes here at once.
    if (*in == 0) break;  // the index indicator

    // A size byte of 2 means (2 + 1) * 4 = 12 bytes, CRC32 included. The length has to be tested
    // before the CRC32 at the header's end is read.
    const size_t header_size = (size_t{*in} + 1) * 4;
    if (static_cast<size_t>(in_end - in) < header_size) return XZ_DATA_ERROR;
    if (xz_crc32(in, header_size - xz_crc32_size, 0) != get_le32(in + header_size - xz_crc32_size))
      return XZ_DATA_ERROR;
    uint64_t compressed, uncompressed;
    xz_ret ret = block_header(s, in, header_size, &compressed, &uncompressed);
    if (ret != XZ_OK) return ret;
    in += header_size;

    const size_t room = out_size - written;
    size_t in_limit = static_cast<size_t>(in_end - in);
    // The comparison comes before the cast, so a 64-bit size is narrowed only when it is known to
    // fit in size_t.
    if (compressed < in_limit) in_limit = static_cast<size_t>(compressed);
    size_t out_limit = room;
    if (uncompressed != xz_size_unknown) {
      // A declared size beyond the remaining room fails before the block is decoded.
      if (uncompressed > room) return XZ_DATA_ERROR;
      out_limit = static_cast<size_t>(uncompressed);
    }
    uint8_t *const block_out = out + written;
    xz_dec_lzma2_reset(s->lzma2);
    xz_lzma2_run r{in, in_limit, block_out, out_limit, 0, 0};
    ret = xz_dec_lzma2_run(s->lzma2, &r);
    // More output than the header declares is corrupt data, not lack of room.
    if (ret == XZ_BUF_ERROR && uncompressed != xz_size_unknown) ret = XZ_DATA_ERROR;
    if (ret != XZ_STREAM_END) return ret;
    // The limits only cap the run; a block that ends early is caught by comparing the declared
    // sizes with the actual ones.
    if (compressed != xz_size_unknown && compressed != r.in_used) return XZ_DATA_ERROR;
    if (uncompressed != xz_size_unknown && uncompressed != r.out_used) return XZ_DATA_ERROR;
    in += r.in_used;

    // The dictionary is done with the block's output only now.
    if (s->bcj->active) xz_dec_bcj_run(s->bcj, block_out, r.out_used);

    // Padding counts towards alignment but not towards the recorded size. With a 12-byte header
    // and 37 bytes of data, unpadded is 49, three zero bytes follow, and a CRC32 then makes the
    // record 53.
    uint64_t unpadded = header_size + r.in_used;
    for (size_t n = static_cast<size_t>(unpadded); n & 3; ++n)
      if (in == in_end || *in++ != 0) return XZ_DATA_ERROR;
    if (s->check == xz_check::crc32) {
      if (static_cast<size_t>(in_end - in) < xz_crc32_size) return XZ_DATA_ERROR;
      // The check covers the final bytes, so it has to come after the ARM filter has run.
      if (xz_crc32(block_out, r.out_used, 0) != get_le32(in)) return XZ_DATA_ERROR;
      in += xz_crc32_size;
      unpadded += xz_crc32_size;
    }
    sums_add(&s->blocks, unpadded, r.out_used);
    written += r.out_used;
  }

  // Keeps the position of the indicator byte, because the index's padding, CRC32 and size are all
  // counted from there.
  const uint8_t *const index = in++;
  uint64_t count;
  // Requiring the count of decoded blocks up front also bounds the loop below.
  if (!read_vli(&in, in_end, &count) || count != s->blocks.count) return XZ_DATA_ERROR;
  for (uint64_t i = 0; i < count; ++i) {
    uint64_t unpadded, uncompressed;
    if (!read_vli(&in, in_end, &unpadded) || !read_vli(&in, in_end, &uncompressed))
      return XZ_DATA_ERROR;
    sums_add(&s->index, unpadded, uncompressed);
  }
  while ((in - index) & 3)
    if (in == in_end || *in++ != 0) return XZ_DATA_ERROR;
  if (static_cast<size_t>(in_end - in) < xz_crc32_size) return XZ_DATA_ERROR;
  if (xz_crc32(index, static_cast<size_t>(in - index), 0) != get_le32(in)) return XZ_DATA_ERROR;
  in += xz_crc32_size;
  if (!sums_equal(&s->blocks, &s->index)) return XZ_DATA_ERROR;
  const size_t index_size = static_cast<size_t>(in - index);

  if (static_cast<size_t>(in_end - in) < xz_stream_footer_size) return XZ_DATA_ERROR;
  const uint8_t *const footer = in;
  if (memcmp(footer + 10, xz_footer_magic, sizeof(xz_footer_magic)) != 0) return XZ_DATA_ERROR;
  if (xz_crc32(footer + 4, 6, 0) != get_le32(footer)) return XZ_DATA_ERROR;
  // The footer stores the index size in units of four bytes, less one: 1 stands for 8 bytes.
  // index_size includes the index's own padding and CRC32.
  if ((size_t{get_le32(footer + 4)} + 1) * 4 != index_size) return XZ_DATA_ERROR;
  if (footer[8] != s->stream_flags[0] || footer[9] != s->stream_flags[1]) return XZ_DATA_ERROR;
  in += xz_stream_footer_size;

  *in_used = static_cast<size_t>(in - in_start);
  *out_used = written;
  // Bytes after the footer are neither read nor counted in in_used.
  return XZ_STREAM_END;
}

}  // namespace

// Returns null for any mode but XZ_SINGLE, or when an allocation fails, after releasing the blocks
// already obtained. The fields other than the two pointers stay unset here; stream_run and
// block_header fill them before use.
xz_dec *xz_dec_init(xz_mode mode, uint32_t) {
  if (mode != XZ_SINGLE) return nullptr;
  auto *s = static_cast<xz_dec *>(heap_alloc(xz_stream_state_size));
  if (s == nullptr) return nullptr;
  s->bcj = static_cast<xz_dec_bcj *>(heap_alloc(xz_bcj_state_size));
  if (s->bcj == nullptr) {
    heap_release(s);
    return nullptr;
  }
  s->lzma2 = static_cast<xz_dec_lzma2 *>(heap_alloc(xz_lzma2_state_size));
  if (s->lzma2 == nullptr) {
    heap_release(s->bcj);
    heap_release(s);
    return nullptr;
  }
  return s;
}

// Each call starts at a stream header; nothing is resumed. The positions move only on
// XZ_STREAM_END, so after an error they are unchanged even though part of the output may have been
// written.
xz_ret xz_dec_run(xz_dec *s, xz_buf *b) {
  size_t in_used, out_used;
  const xz_ret ret = stream_run(s, b->in + b->in_pos, b->in_size - b->in_pos, b->out + b->out_pos,
                                b->out_size - b->out_pos, &in_used, &out_used);
  if (ret == XZ_STREAM_END) {
    b->in_pos += in_used;
    b->out_pos += out_used;
  }
  return ret;
}

// Accepts null, so the result of a failed xz_dec_init can be passed on. The state block goes last
// because it holds the other two pointers.
void xz_dec_end(xz_dec *s) {
  if (s == nullptr) return;
  heap_release(s->lzma2);
  heap_release(s->bcj);
  heap_release(s);
}

}  // namespace qv
