// LZMA2 decoder: the chunk sequence and the LZMA range decoder behind it.
//
// The whole output buffer is the dictionary. Each LZMA chunk is decoded in two
// passes of one loop: a fast pass that checks no input bound while at least
// lzma_in_required input bytes and lzma_match_len_max output bytes remain,
// then a bounded pass for the chunk's last symbols.
#include <stddef.h>

#include "common/xz/xz_private.h"

namespace qv {
namespace {

// Most input bytes one LZMA symbol can take. The longest, a match with 22
// probability-coded bits (each shrinks the range by at most 2048/31) and 26
// direct bits, shrinks the range by less than 160 bits; with the normalisation
// that the previous symbol may have left due, that is at most 21 bytes.
constexpr uint32_t lzma_in_required = 21;

constexpr uint32_t lzma_probs_fixed = offsetof(lzma_probs, literal) / sizeof(uint16_t);
static_assert(sizeof(lzma_probs) ==
              (lzma_probs_fixed + (lzma_literal_coder_size << lzma_lclp_max)) * sizeof(uint16_t));

// One LZMA chunk in progress.
struct lzma_chunk {
  const uint8_t *in;
  const uint8_t *in_end;
  uint8_t *dict;  // first byte since the last dictionary reset
  uint8_t *out;
  uint8_t *out_end;
  uint32_t range;
  uint32_t code;
};

void lzma_reset(xz_dec_lzma2 *s) {
  s->state = 0;
  s->rep0 = s->rep1 = s->rep2 = s->rep3 = 0;
  uint16_t *p = reinterpret_cast<uint16_t *>(&s->probs);
  uint32_t n = lzma_probs_fixed + (lzma_literal_coder_size << (s->lc + s->lp));
  for (uint32_t i = 0; i < n; ++i) p[i] = rc_bit_model_total / 2;
}

// The properties byte (pb * 5 + lp) * 9 + lc; LZMA2 allows lc + lp <= 4.
bool lzma_props(xz_dec_lzma2 *s, uint32_t props) {
  if (props > (4 * 5 + 4) * 9 + 8) return false;
  uint32_t pb = 0;
  while (props >= 9 * 5) props -= 9 * 5, ++pb;
  uint32_t lp = 0;
  while (props >= 9) props -= 9, ++lp;
  if (props + lp > lzma_lclp_max) return false;
  s->lc = props;
  s->lp = lp;
  s->pb = pb;
  return true;
}

// Range decoder steps, on the locals range, code, in, in_end, prob, pv and
// bound of lzma_decode. A bounded pass fails when the chunk's input runs out.
#define RC_NORMALIZE()                         \
  if (range < rc_top_value) {                  \
    if (bounded && in == in_end) return false; \
    range <<= 8;                               \
    code = (code << 8) | *in++;                \
  }

// A bit that steers the decoding:
//   RC_IF_0(prob) { RC_UPDATE_0(); ... } else { RC_UPDATE_1(); ... }
#define RC_IF_0(prob_expr)                         \
  prob = (prob_expr);                              \
  RC_NORMALIZE();                                  \
  pv = *prob;                                      \
  bound = (range >> rc_bit_model_total_bits) * pv; \
  if (code < bound)

#define RC_UPDATE_0()                              \
  range = bound;                                   \
  pv += (rc_bit_model_total - pv) >> rc_move_bits; \
  *prob = static_cast<uint16_t>(pv)

#define RC_UPDATE_1()       \
  range -= bound;           \
  code -= bound;            \
  pv -= pv >> rc_move_bits; \
  *prob = static_cast<uint16_t>(pv)

// One bit, then on_zero or on_one. The probability is stored once after the
// branches: the compiler then merges a 32-bit value instead of narrowing
// each branch's to 16 bits (four instructions a bit on ARM).
#define RC_BIT_DO(prob_expr, on_zero, on_one)          \
  do {                                                 \
    prob = (prob_expr);                                \
    RC_NORMALIZE();                                    \
    pv = *prob;                                        \
    bound = (range >> rc_bit_model_total_bits) * pv;   \
    if (code < bound) {                                \
      range = bound;                                   \
      pv += (rc_bit_model_total - pv) >> rc_move_bits; \
      on_zero;                                         \
    } else {                                           \
      range -= bound;                                  \
      code -= bound;                                   \
      pv -= pv >> rc_move_bits;                        \
      on_one;                                          \
    }                                                  \
    *prob = static_cast<uint16_t>(pv);                 \
  } while (0)

// One bit into sym, most significant first.
#define RC_BIT(probs, sym) RC_BIT_DO(&(probs)[sym], sym <<= 1, sym = (sym << 1) + 1)

// A bit tree of limit leaves: sym ends in [limit, 2 * limit).
#define RC_TREE(probs, limit, sym) \
  sym = 1;                         \
  do RC_BIT(probs, sym);           \
  while (sym < (limit))

// A match length minus lzma_match_len_min.
#define RC_LEN(len_probs, len)                                        \
  RC_IF_0(&(len_probs).choice) {                                      \
    RC_UPDATE_0();                                                    \
    RC_TREE((len_probs).low[pos_state], lzma_len_low_symbols, len);   \
    len -= lzma_len_low_symbols;                                      \
  }                                                                   \
  else {                                                              \
    RC_UPDATE_1();                                                    \
    RC_IF_0(&(len_probs).choice2) {                                   \
      RC_UPDATE_0();                                                  \
      RC_TREE((len_probs).mid[pos_state], lzma_len_mid_symbols, len); \
    }                                                                 \
    else {                                                            \
      RC_UPDATE_1();                                                  \
      RC_TREE((len_probs).high, lzma_len_high_symbols, len);          \
      len -= lzma_len_high_symbols - 2 * lzma_len_low_symbols;        \
    }                                                                 \
  }

// The properties that xz uses unless told otherwise, and the kernel's stream
// with them: a pass built for them keeps its masks and shifts constant.
constexpr uint32_t lzma_default_lc = 3;
constexpr uint32_t lzma_default_lp = 0;
constexpr uint32_t lzma_default_pb = 2;

// Decodes symbols while the output is short of out_limit (and, in the fast
// pass, the input short of in_limit). False when the data is corrupt.
template <bool bounded, bool default_props>
bool lzma_decode(xz_dec_lzma2 *s, lzma_chunk *c, const uint8_t *in_limit, uint8_t *out_limit) {
  lzma_probs *const p = &s->probs;
  uint8_t *const dict = c->dict;
  const uint8_t *const in_end = c->in_end;
  uint8_t *const out_end = c->out_end;
  const uint32_t pos_mask = (1u << (default_props ? lzma_default_pb : s->pb)) - 1;
  const uint32_t lc = default_props ? lzma_default_lc : s->lc;
  // Selects, from (pos << 8) + previous byte, the lp low bits of the position
  // and the lc high bits of the previous byte: the literal coder's number
  // times 0x100 >> lc.
  const uint32_t literal_mask =
      (0x100u << (default_props ? lzma_default_lp : s->lp)) - (0x100u >> lc);
  const uint8_t *in = c->in;
  uint8_t *out = c->out;
  uint32_t range = c->range;
  uint32_t code = c->code;
  uint32_t state = s->state;
  uint32_t rep0 = s->rep0, rep1 = s->rep1, rep2 = s->rep2, rep3 = s->rep3;
  uint16_t *prob;
  uint32_t pv;
  uint32_t bound;

  while (out < out_limit && (bounded || in < in_limit)) {
    const uint32_t pos = static_cast<uint32_t>(out - dict);
    const uint32_t pos_state = pos & pos_mask;
    RC_IF_0(&p->is_match[state][pos_state]) {
      RC_UPDATE_0();
      // The fast pass never starts on a dictionary's first byte.
      const uint32_t prev = !bounded || out != dict ? out[-1] : 0;
      uint16_t *const lit =
          reinterpret_cast<uint16_t *>(p->literal) +
          lzma_literal_coder_size / 0x100 * ((((pos << 8) + prev) & literal_mask) << lc);
      uint32_t sym = 1;
      if (state < lzma_lit_states) {
        state = state < 4 ? 0 : state - 3;
        do RC_BIT(lit, sym);
        while (sym < 0x100);
      } else {
        state = state < 10 ? state - 3 : state - 6;
        uint32_t match_byte = out[-static_cast<ptrdiff_t>(rep0) - 1];
        uint32_t offset = 0x100;
        do {
          match_byte <<= 1;
          const uint32_t match_bit = match_byte & offset;
          RC_BIT_DO(&lit[offset + match_bit + sym], sym <<= 1;
                    offset &= ~match_bit, sym = (sym << 1) + 1; offset &= match_bit);
        } while (sym < 0x100);
      }
      *out++ = static_cast<uint8_t>(sym);
      continue;
    }
    RC_UPDATE_1();

    uint32_t len;
    RC_IF_0(&p->is_rep[state]) {
      RC_UPDATE_0();
      state = state < lzma_lit_states ? 7 : 10;
      rep3 = rep2;
      rep2 = rep1;
      rep1 = rep0;
      RC_LEN(p->match_len, len);
      const uint32_t dist_state = len < lzma_dist_states - 1 ? len : lzma_dist_states - 1;
      uint32_t slot;
      RC_TREE(p->dist_slot[dist_state], lzma_dist_slots, slot);
      slot -= lzma_dist_slots;
      if (slot < lzma_dist_model_start) {
        rep0 = slot;
      } else {
        uint32_t bits = (slot >> 1) - 1;
        uint32_t dist = (2 | (slot & 1)) << bits;
        if (slot < lzma_dist_model_end) {
          // Reverse bit tree whose probabilities start at dist - slot.
          uint16_t *const special = p->dist_special + dist - slot;
          uint32_t sym = 1;
          uint32_t bit = 1;
          do {
            RC_BIT_DO(&special[sym - 1], sym <<= 1, sym = (sym << 1) + 1; dist += bit);
            bit <<= 1;
          } while (--bits);
        } else {
          bits -= lzma_align_bits;
          uint32_t direct = 0;
          do {
            RC_NORMALIZE();
            range >>= 1;
            direct <<= 1;
            if (code >= range) {
              code -= range;
              ++direct;
            }
          } while (--bits);
          dist += direct << lzma_align_bits;
          uint32_t sym = 1;
          uint32_t bit = 1;
          do {
            RC_BIT_DO(&p->dist_align[sym], sym <<= 1, sym = (sym << 1) + 1; dist += bit);
            bit <<= 1;
          } while (bit < lzma_align_size);
        }
        rep0 = dist;
      }
      // Also rejects the end-of-payload marker, which LZMA2 does not allow.
      if (rep0 >= static_cast<size_t>(out - dict)) return false;
    }
    else {
      RC_UPDATE_1();
      if (out == dict) return false;
      RC_IF_0(&p->is_rep0[state]) {
        RC_UPDATE_0();
        RC_IF_0(&p->is_rep0_long[state][pos_state]) {
          RC_UPDATE_0();
          state = state < lzma_lit_states ? 9 : 11;
          *out = out[-static_cast<ptrdiff_t>(rep0) - 1];
          ++out;
          continue;
        }
        RC_UPDATE_1();
      }
      else {
        RC_UPDATE_1();
        uint32_t dist;
        RC_IF_0(&p->is_rep1[state]) {
          RC_UPDATE_0();
          dist = rep1;
        }
        else {
          RC_UPDATE_1();
          RC_IF_0(&p->is_rep2[state]) {
            RC_UPDATE_0();
            dist = rep2;
          }
          else {
            RC_UPDATE_1();
            dist = rep3;
            rep3 = rep2;
          }
          rep2 = rep1;
        }
        rep1 = rep0;
        rep0 = dist;
      }
      state = state < lzma_lit_states ? 8 : 11;
      RC_LEN(p->rep_len, len);
    }

    len += lzma_match_len_min;
    // A match never runs past its chunk's end.
    if (bounded && len > static_cast<size_t>(out_end - out)) return false;
    // Byte by byte, so that a match overlapping its own output (distance
    // below the length) repeats correctly; two bytes a round after an odd one.
    const ptrdiff_t back = -static_cast<ptrdiff_t>(rep0) - 1;
    uint8_t *const match_end = out + len;
    if (len & 1) {
      *out = out[back];
      ++out;
    }
    do {
      *out = out[back];
      ++out;
      *out = out[back];
      ++out;
    } while (out != match_end);
  }

  c->in = in;
  c->out = out;
  c->range = range;
  c->code = code;
  s->state = state;
  s->rep0 = rep0;
  s->rep1 = rep1;
  s->rep2 = rep2;
  s->rep3 = rep3;
  return true;
}

#undef RC_NORMALIZE
#undef RC_IF_0
#undef RC_UPDATE_0
#undef RC_UPDATE_1
#undef RC_BIT_DO
#undef RC_BIT
#undef RC_TREE
#undef RC_LEN

// One LZMA chunk: packed bytes of input that decode to exactly unpacked bytes.
bool lzma_chunk_run(xz_dec_lzma2 *s, lzma_chunk *c, uint32_t packed, uint32_t unpacked) {
  const uint8_t *in = c->in;
  if (packed < rc_init_bytes || in[0] != 0) return false;
  c->code = uint32_t{in[1]} << 24 | uint32_t{in[2]} << 16 | uint32_t{in[3]} << 8 | in[4];
  c->range = 0xFFFFFFFF;
  c->in = in + rc_init_bytes;
  c->in_end = in + packed;
  c->out_end = c->out + unpacked;
  // A dictionary's first byte has no previous byte: the bounded pass takes it.
  if (c->out == c->dict && !lzma_decode<true, false>(s, c, c->in_end, c->out + 1)) return false;
  if (packed - rc_init_bytes > lzma_in_required && unpacked > lzma_match_len_max) {
    const uint8_t *const in_limit = c->in_end - lzma_in_required;
    uint8_t *const out_limit = c->out_end - lzma_match_len_max;
    const bool ok = s->lc == lzma_default_lc && s->lp == lzma_default_lp && s->pb == lzma_default_pb
                        ? lzma_decode<false, true>(s, c, in_limit, out_limit)
                        : lzma_decode<false, false>(s, c, in_limit, out_limit);
    if (!ok) return false;
  }
  if (!lzma_decode<true, false>(s, c, c->in_end, c->out_end)) return false;
  // The encoder's flush leaves the range decoder normalised on the last byte
  // with nothing left over.
  if (c->range < rc_top_value) {
    if (c->in == c->in_end) return false;
    c->code = (c->code << 8) | *c->in++;
  }
  return c->in == c->in_end && c->code == 0;
}

}  // namespace

void xz_dec_lzma2_reset(xz_dec_lzma2 *s) {
  s->need_dict_reset = true;
  s->need_props = true;
}

xz_ret xz_dec_lzma2_run(xz_dec_lzma2 *s, xz_lzma2_run *r) {
  const uint8_t *in = r->in;
  const uint8_t *const in_end = r->in + r->in_size;
  uint8_t *out = r->out;
  uint8_t *dict = out;
  size_t room = r->out_size;

  for (;;) {
    if (in == in_end) return XZ_DATA_ERROR;
    const uint32_t control = *in++;
    if (control == 0x00) break;
    if (control >= 0xE0 || control == 0x01) {
      s->need_props = true;
      s->need_dict_reset = false;
      dict = out;
    } else if (s->need_dict_reset) {
      return XZ_DATA_ERROR;
    }

    if (control < 0x80) {
      // Stored chunk.
      if (control > 0x02 || in_end - in < 2) return XZ_DATA_ERROR;
      const size_t size = (uint32_t{in[0]} << 8 | in[1]) + 1;
      in += 2;
      if (static_cast<size_t>(in_end - in) < size) return XZ_DATA_ERROR;
      if (room < size) return XZ_BUF_ERROR;
      memcpy(out, in, size);
      in += size;
      out += size;
      room -= size;
      continue;
    }

    if (in_end - in < 4) return XZ_DATA_ERROR;
    const uint32_t unpacked = ((control & 0x1F) << 16 | uint32_t{in[0]} << 8 | in[1]) + 1;
    const uint32_t packed = (uint32_t{in[2]} << 8 | in[3]) + 1;
    in += 4;
    if (control >= 0xC0) {
      if (in == in_end || !lzma_props(s, *in++)) return XZ_DATA_ERROR;
      s->need_props = false;
      lzma_reset(s);
    } else if (s->need_props) {
      return XZ_DATA_ERROR;
    } else if (control >= 0xA0) {
      lzma_reset(s);
    }
    if (static_cast<size_t>(in_end - in) < packed) return XZ_DATA_ERROR;
    if (room < unpacked) return XZ_BUF_ERROR;
    lzma_chunk c{in, nullptr, dict, out, nullptr, 0, 0};
    if (!lzma_chunk_run(s, &c, packed, unpacked)) return XZ_DATA_ERROR;
    in = c.in;
    out = c.out;
    room -= unpacked;
  }

  r->in_used = static_cast<size_t>(in - r->in);
  r->out_used = static_cast<size_t>(out - r->out);
  return XZ_STREAM_END;
}

}  // namespace qv
