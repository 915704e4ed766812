// Internals of the XZ decoder: the three state blocks and the functions that
// the stream decoder calls for each block's filters.
#pragma once

#include "common/xz/xz.h"

namespace qv {

// Sizes of the three blocks that xz_dec_init requests, in this order.
constexpr int32_t xz_stream_state_size = 1208;
constexpr int32_t xz_bcj_state_size = 56;
constexpr int32_t xz_lzma2_state_size = 28456;

// LZMA limits and probability model.
constexpr uint32_t lzma_states = 12;
constexpr uint32_t lzma_lit_states = 7;
constexpr uint32_t lzma_pos_states_max = 1 << 4;
constexpr uint32_t lzma_lclp_max = 4;
constexpr uint32_t lzma_literal_coder_size = 0x300;
constexpr uint32_t lzma_len_low_symbols = 8;
constexpr uint32_t lzma_len_mid_symbols = 8;
constexpr uint32_t lzma_len_high_symbols = 256;
constexpr uint32_t lzma_match_len_min = 2;
constexpr uint32_t lzma_match_len_max = 273;
constexpr uint32_t lzma_dist_states = 4;
constexpr uint32_t lzma_dist_slots = 64;
constexpr uint32_t lzma_dist_model_start = 4;
constexpr uint32_t lzma_dist_model_end = 14;
constexpr uint32_t lzma_full_distances = 1 << (lzma_dist_model_end / 2);
constexpr uint32_t lzma_align_bits = 4;
constexpr uint32_t lzma_align_size = 1 << lzma_align_bits;

// Range coder.
constexpr uint32_t rc_top_value = 1u << 24;
constexpr uint32_t rc_bit_model_total_bits = 11;
constexpr uint32_t rc_bit_model_total = 1u << rc_bit_model_total_bits;
constexpr uint32_t rc_move_bits = 5;
constexpr uint32_t rc_init_bytes = 5;

struct lzma_len_probs {
  uint16_t choice;
  uint16_t choice2;
  uint16_t low[lzma_pos_states_max][lzma_len_low_symbols];
  uint16_t mid[lzma_pos_states_max][lzma_len_mid_symbols];
  uint16_t high[lzma_len_high_symbols];
};

// Every probability of the LZMA model, literal coders last so that a reset
// touches only the 0x300 << (lc + lp) of them that the properties use.
struct lzma_probs {
  uint16_t is_match[lzma_states][lzma_pos_states_max];
  uint16_t is_rep[lzma_states];
  uint16_t is_rep0[lzma_states];
  uint16_t is_rep1[lzma_states];
  uint16_t is_rep2[lzma_states];
  uint16_t is_rep0_long[lzma_states][lzma_pos_states_max];
  uint16_t dist_slot[lzma_dist_states][lzma_dist_slots];
  uint16_t dist_special[lzma_full_distances - lzma_dist_model_end];
  uint16_t dist_align[lzma_align_size];
  lzma_len_probs match_len;
  lzma_len_probs rep_len;
  uint16_t literal[1 << lzma_lclp_max][lzma_literal_coder_size];
};

// LZMA2 state: the model, the LZMA state carried from chunk to chunk and the
// chunk-sequence rules.
struct xz_dec_lzma2 {
  lzma_probs probs;
  uint32_t state;
  uint32_t rep0, rep1, rep2, rep3;
  uint32_t lc, lp, pb;
  bool need_dict_reset;
  bool need_props;
};

// ARM branch-conversion filter of the current block.
struct xz_dec_bcj {
  bool active;
  uint32_t start_offset;
};

enum class xz_check : uint8_t {
  none = 0,
  crc32 = 1,
};

// What the blocks of a stream add up to, kept once from the blocks and once
// from the index records, which must agree.
struct xz_index_sums {
  uint64_t count;
  uint64_t unpadded;
  uint64_t uncompressed;
  uint32_t crc;  // over the records, so that a reordering is noticed too
};

struct xz_dec {
  xz_dec_bcj *bcj;
  xz_dec_lzma2 *lzma2;
  xz_check check;
  uint8_t stream_flags[2];
  xz_index_sums blocks;
  xz_index_sums index;
};

static_assert(sizeof(xz_dec) <= xz_stream_state_size);
static_assert(sizeof(xz_dec_bcj) <= xz_bcj_state_size);
static_assert(sizeof(xz_dec_lzma2) <= xz_lzma2_state_size);

// Where the LZMA2 data of a block is, and where its output goes: in[0, in_size)
// holds at least the block's compressed data, out[0, out_size) is the room for
// its uncompressed data.
struct xz_lzma2_run {
  const uint8_t *in;
  size_t in_size;
  uint8_t *out;
  size_t out_size;
  size_t in_used;   // result: bytes of input the LZMA2 data took
  size_t out_used;  // result: bytes written
};

// Prepares for a new block.
void xz_dec_lzma2_reset(xz_dec_lzma2 *s);

// Decodes the LZMA2 data of one block, up to and with its end marker.
// XZ_STREAM_END: done, in_used and out_used are set. XZ_DATA_ERROR: corrupt,
// or the input ends within the data. XZ_BUF_ERROR: out_size is too small.
xz_ret xz_dec_lzma2_run(xz_dec_lzma2 *s, xz_lzma2_run *r);

// Undoes the ARM branch conversion in place over one block's whole output.
void xz_dec_bcj_run(const xz_dec_bcj *s, uint8_t *buf, size_t size);

}  // namespace qv
