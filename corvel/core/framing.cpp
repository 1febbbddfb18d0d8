/*
 * Lays out and builds bit frames, one bit per byte. A frame is an ordered list of fields followed
 * by stages that rewrite a span of fields in place, such as CRC, Reed-Solomon parity, randomising
 * or interleaving. An optional last stage instead emits the whole frame at a rate, as the
 * convolutional encoder does. frame_layout works out each field's and stage's offset and length
 * and the emitted size. frame_build checks every stage's operation, writes the field codes into
 * the tail of the output, and then runs the stages in order. The add functions and
 * frame_from_options assemble descriptors.
 */
#include "corvel/core/framing.h"

#include <bit>
#include <cstring>
#include <memory>
#include <vector>

#include "coding/core/conv_code.h"
#include "coding/core/interleaver.h"
#include "coding/core/rs_codec.h"
#include "common/core/guard.h"
#include "corvel/core/codes.h"

// Literal bits of the asm field that frame_from_options places first when src->use_asm is set; the
// 32 entries match that field's declared length.
const std::uint8_t FRAME_ASM_BITS[32] = {0, 0, 0, 1, 1, 0, 1, 0, 1, 1, 0, 0, 1, 1, 1, 1,
                                         1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 1, 1, 1, 0, 1};

namespace {

constexpr std::uint64_t kMax = ~0ull;

// a * b, or false when it does not fit in 64 bits.
bool mul_ok(std::uint64_t a, std::uint64_t b, std::uint64_t* r) {
  return !__builtin_mul_overflow(a, b, r);
}
bool add_ok(std::uint64_t a, std::uint64_t b, std::uint64_t* r) {
  return !__builtin_add_overflow(a, b, r);
}

// Bits a non-derived field's code supplies: L * max(reps, 1).
bool code_bits(const frame_field_t& f, std::uint64_t* r) {
  // A reps of 0 counts as 1, so a field always supplies its code at least once.
  return mul_ok(f.code.len, f.reps ? f.reps : 1, r);
}

// The comparison stops at FRAME_NAME_SIZE, so a name that fills the whole array still compares
// correctly.
bool name_eq(const char* a, const char* b) { return std::strncmp(a, b, FRAME_NAME_SIZE) == 0; }

// CCSDS Reed-Solomon (255,223) in the conventional basis, and the conversions
// between the dual basis the symbols travel in and the conventional one. Built
// once per process; the static's initialisation is safe under concurrent first use.
struct RsTables {
  std::unique_ptr<rs_codec_t, void (*)(rs_codec_t*)> codec{nullptr, rs_codec_destroy};
  std::uint8_t to_conv[256];
  std::uint8_t to_dual[256];

  RsTables() {
    codec.reset(rs_codec_create(32, 8, 0x87, 112, 11));
    static constexpr std::uint8_t kDualRows[8] = {0xC5, 0x42, 0x2E, 0xFD, 0xF0, 0x79, 0xAC, 0xCC};
    static constexpr std::uint8_t kConvRows[8] = {0x8D, 0xEF, 0xEC, 0x86, 0xFA, 0x99, 0xAF, 0x7B};
    // Each table is a linear map over GF(2): the entry for v is the XOR of the rows for the set
    // bits of v, so entry 0 is 0.
    for (int v = 0; v < 256; ++v) {
      std::uint8_t c = 0, d = 0;
      for (int b = 0; b < 8; ++b) {
        if (v & (0x80 >> b)) {  // row b belongs to bit 7 - b
          c ^= kDualRows[b];
          d ^= kConvRows[b];
        }
      }
      to_conv[v] = c;
      to_dual[v] = d;
    }
  }
};

// The codec pointer may stay null if creation fails; frame_stage_rs checks for this before each
// use.
const RsTables& rs_tables() {
  static const RsTables tables;
  return tables;
}

// The randomiser register: output bit w-1, then shift in parity(state & m).
struct Randomiser {
  // w is the register width, m the tap mask and s the starting state; the output is read from bit
  // w - 1.
  std::uint32_t w;
  std::uint32_t m;
  std::uint32_t s;
};
constexpr Randomiser kLegacy{8, 0x95, 0xFF};
constexpr Randomiser kCcsds{17, 0x10004, 0x38E3};

// CRC16 and interleave are wired directly in ops_of; this registry supplies the rest, with conv as
// the only operation that emits.
const stage_registry_t kRegistry = {
    {frame_stage_rs, nullptr},
    {frame_stage_randomise, nullptr},
    {nullptr, frame_stage_conv},
};

// The operation of a stage kind, or {null, null}.
stage_ops_t ops_of(std::uint32_t kind, const stage_registry_t* reg) {
  // With a null registry, RS, randomise and conv stages have no operation, and frame_build refuses
  // any non-empty stage of those kinds.
  switch (kind) {
    case STAGE_CRC16: return {frame_stage_crc16, nullptr};
    case STAGE_INTERLEAVE: return {frame_stage_interleave, nullptr};
    case STAGE_RS: return reg ? reg->rs : stage_ops_t{nullptr, nullptr};
    case STAGE_RANDOMISE: return reg ? reg->randomise : stage_ops_t{nullptr, nullptr};
    case STAGE_CONV: return reg ? reg->conv : stage_ops_t{nullptr, nullptr};
    default: return {nullptr, nullptr};
  }
}

bool is_emitting(const frame_stage_t& st, std::uint64_t span_len) {
  // A stage emits only when both parts of its rate are non-zero and its span is not empty.
  return st.emit_num != 0 && st.emit_den != 0 && span_len != 0;
}

// Searching from a given index is what lets frame_add_stage find a last field at or after the
// first.
int find_field(const frame_desc_t* d, const char* name, std::uint32_t from) {
  for (std::uint32_t i = from; i < d->n_fields; ++i)
    if (name_eq(d->fields[i].name, name)) return static_cast<int>(i);
  return -1;
}

}  // namespace

const stage_registry_t* frame_registry() { return &kRegistry; }

// Works in passes: check the stage spans, size each field, assign offsets, then size each stage
// and the emitted length. out is written only on success.
int frame_layout(const frame_desc_t* desc, frame_layout_t* out) {
  if (!desc || !out) return -1;
  const std::uint32_t nf = desc->n_fields, ns = desc->n_stages;
  if (nf > FRAME_MAX_FIELDS || ns > FRAME_MAX_STAGES) return -1;
  frame_layout_t lay{};
  lay.n_fields = nf;
  lay.n_stages = ns;
  for (std::uint32_t s = 0; s < ns; ++s) {
    const frame_stage_t& st = desc->stages[s];
    // Widening to 64 bits keeps first_field + n_fields from wrapping before it is compared with
    // nf.
    if (st.n_fields != 0 &&
        static_cast<std::uint64_t>(st.first_field) + st.n_fields > static_cast<std::uint64_t>(nf))
      return -1;
  }
  for (std::uint32_t i = 0; i < nf; ++i) {
    const frame_field_t& f = desc->fields[i];
    if (f.derived_by == 0) {
      if (f.code.len == 0) {
        // A derived field that no stage ends on reaches this point and is refused.
        if (f.bits != 0) return -1;  // declares a length, supplies no bits, names no stage
        lay.field_len[i] = 0;
      } else if (!code_bits(f, &lay.field_len[i])) {
        return -1;
      }
      continue;
    }
    // derived_by is 1-based, so 0 means not derived and k is the index of the stage.
    const std::uint32_t k = f.derived_by - 1;
    if (k >= ns) return -1;
    const frame_stage_t& st = desc->stages[k];
    if (st.n_fields == 0) {
      lay.field_len[i] = 0;
      continue;
    }
    // A derived field must be the last field of its stage's span, because that is where its stage
    // writes.
    if (i != st.first_field + st.n_fields - 1) return -1;
    std::uint64_t others = 0;
    for (std::uint32_t j = st.first_field; j < st.first_field + st.n_fields; ++j) {
      if (j == i || desc->fields[j].derived_by != 0) continue;
      std::uint64_t b;
      if (!code_bits(desc->fields[j], &b) || !add_ok(others, b, &others)) return -1;
    }
    // The derived field takes its declared bits only if some other field in the span supplies
    // bits; a span of empty codes leaves it at 0 too.
    lay.field_len[i] = others > 0 ? f.bits : 0;
  }
  std::uint64_t t = 0;
  for (std::uint32_t i = 0; i < nf; ++i) {
    lay.field_off[i] = t;
    // Offsets are running sums, so fields are packed with no gaps; a sum that overflows is
    // refused.
    if (!add_ok(t, lay.field_len[i], &t)) return -1;
  }
  lay.total_bits = t;
  lay.emit_bits = t;
  int emitting = -1;
  for (std::uint32_t s = 0; s < ns; ++s) {
    const frame_stage_t& st = desc->stages[s];
    if (st.n_fields == 0) continue;
    lay.stage_off[s] = lay.field_off[st.first_field];
    std::uint64_t len = 0;
    for (std::uint32_t j = st.first_field; j < st.first_field + st.n_fields; ++j)
      len += lay.field_len[j];  // bounded by t, which did not overflow
    lay.stage_len[s] = len;
    if (!is_emitting(st, len)) continue;
    // At most one stage may emit, and its span must be the whole frame.
    if (emitting >= 0 || len != t) return -1;
    emitting = static_cast<int>(s);
    // The 128-bit product cannot overflow; t = 1000 at rate 2/1 gives 2000 emitted bits.
    const unsigned __int128 e = static_cast<unsigned __int128>(t) * st.emit_num / st.emit_den;
    if (e > kMax) return -1;
    lay.emit_bits = static_cast<std::uint64_t>(e);
  }
  *out = lay;
  return 0;
}

std::uint64_t frame_build(const frame_desc_t* desc, const stage_registry_t* reg,
                          std::uint8_t* out, std::uint64_t cap) {
  frame_layout_t lay;
  if (!out || frame_layout(desc, &lay) != 0) return 0;
  const std::uint64_t t = lay.total_bits, e = lay.emit_bits;
  // No stage operation shrinks a frame, so E >= T and the frame fits at the end
  // of the E bits the caller provides.
  if (e < 1 || e < t || e > cap) return 0;
  int emitting = -1;
  // Every stage is checked before any byte is written, so a refusal leaves out unchanged.
  for (std::uint32_t s = 0; s < lay.n_stages; ++s) {
    if (lay.stage_len[s] == 0) continue;
    const stage_ops_t ops = ops_of(desc->stages[s].kind, reg);
    if (!ops.in_place && !ops.emit) return 0;
    if (is_emitting(desc->stages[s], lay.stage_len[s])) {
      emitting = static_cast<int>(s);
      // An in-place operation cannot produce a length other than the frame's.
      if (!ops.emit && e != t) return 0;
    } else if (ops.emit) {
      return 0;  // an emitting operation needs the stage to declare its rate
    }
    // Once the frame has been emitted there is no frame left to rewrite.
    if (emitting >= 0 && emitting != static_cast<int>(s)) return 0;
  }
  std::memset(out, 0, e);
  // The frame sits in the last t of the e bits, so an emitting operation can write from out[0].
  std::uint8_t* frame = out + (e - t);
  for (std::uint32_t i = 0; i < lay.n_fields; ++i) {
    const frame_field_t& f = desc->fields[i];
    const std::uint64_t len = lay.field_len[i];
    if (f.derived_by != 0 || len == 0) continue;
    std::uint8_t* dst = frame + lay.field_off[i];
    const std::uint64_t l = f.code.len;
    // The code is generated once and then copied reps - 1 times; len is l * reps from
    // frame_layout, so the copies end exactly at len.
    if (code_generate(&f.code, dst, l) != l) return 0;
    for (std::uint64_t done = l; done < len; done += l) std::memcpy(dst + done, dst, l);
  }
  // Stages run in descriptor order, each in place on its own span, except the emitting one, which
  // reads the whole frame.
  for (std::uint32_t s = 0; s < lay.n_stages; ++s) {
    if (lay.stage_len[s] == 0) continue;
    const frame_stage_t& st = desc->stages[s];
    const stage_ops_t ops = ops_of(st.kind, reg);
    if (ops.emit) {
      if (ops.emit(&st, frame, t, out, cap) != e) return 0;
    } else if (ops.in_place(&st, frame + lay.stage_off[s], lay.stage_len[s]) != 0) {
      return 0;
    }
  }
  return e;
}

std::uint16_t frame_crc16(const std::uint8_t* bits, std::uint64_t n) {
  // Bit-serial CRC with all-ones start: each input bit is compared with the top bit, and on a
  // mismatch the polynomial is XORed into the shifted value.
  std::uint32_t crc = 0xFFFF;
  for (std::uint64_t i = 0; i < n; ++i) {
    const std::uint32_t b = (bits[i] & 1) ^ ((crc >> 15) & 1);
    crc = ((crc << 1) & 0xFFFF) ^ (b ? 0x1021u : 0u);
  }
  return static_cast<std::uint16_t>(crc);
}

void frame_randomiser_bits(std::uint32_t depth, std::uint8_t* out, std::uint64_t n) {
  // depth 2 selects the legacy register and every other value the CCSDS one, the same choice
  // frame_stage_randomise makes.
  const Randomiser& r = depth == 2 ? kLegacy : kCcsds;
  const std::uint32_t mask = (1u << r.w) - 1;
  std::uint32_t s = r.s;
  for (std::uint64_t i = 0; i < n; ++i) {
    out[i] = static_cast<std::uint8_t>((s >> (r.w - 1)) & 1);
    s = ((s << 1) | (std::popcount(s & r.m) & 1)) & mask;
  }
}

int frame_stage_crc16(const frame_stage_t*, std::uint8_t* span, std::uint64_t n) {
  // The last 16 bits of the span take the CRC of the bits before them, most significant bit first;
  // a span of 16 bits or fewer has no room for data.
  if (!span || n <= 16) return -1;
  const std::uint16_t crc = frame_crc16(span, n - 16);
  for (int b = 0; b < 16; ++b) span[n - 16 + b] = static_cast<std::uint8_t>((crc >> (15 - b)) & 1);
  return 0;
}

int frame_stage_rs(const frame_stage_t* st, std::uint8_t* span, std::uint64_t n) {
  if (!st || !span) return -1;
  const std::uint32_t depth = st->depth;
  if (depth < 1 || depth > 8 || depth == 6 || depth == 7) return -1;
  // Each RS codeword is 255 octets, or 2040 bits, so depth 2 needs n = 4080 bits, that is 510
  // octets.
  if (n != static_cast<std::uint64_t>(depth) * 2040) return -1;
  const RsTables& rs = rs_tables();
  if (!rs.codec) return -1;
  return kv::guard(-1, [&] {
    const std::uint64_t octets = static_cast<std::uint64_t>(depth) * 255;
    std::vector<std::uint8_t> oct(octets, 0);
    for (std::uint64_t o = 0; o < octets; ++o) {
      std::uint8_t v = 0;
      for (int b = 0; b < 8; ++b) v = static_cast<std::uint8_t>((v << 1) | (span[o * 8 + b] & 1));
      oct[o] = v;
    }
    std::uint8_t info[223], parity[32];
    for (std::uint32_t j = 0; j < depth; ++j) {
      // Codewords are interleaved octet by octet: codeword j takes octets j, j + depth, j +
      // 2*depth and so on, and is converted to the conventional basis before encoding.
      for (std::uint32_t k = 0; k < 223; ++k) info[k] = rs.to_conv[oct[k * depth + j]];
      rs_encode(rs.codec.get(), info, parity);
      for (std::uint32_t l = 0; l < 32; ++l) oct[(223 + l) * depth + j] = rs.to_dual[parity[l]];
    }
    // Only the parity octets, from 223 * depth on, are written back as bits, most significant
    // first; the information bits stay as they were.
    for (std::uint64_t o = 223ull * depth; o < octets; ++o)
      for (int b = 0; b < 8; ++b) span[o * 8 + b] = static_cast<std::uint8_t>((oct[o] >> (7 - b)) & 1);
    return 0;
  });
}

int frame_stage_randomise(const frame_stage_t* st, std::uint8_t* span, std::uint64_t n) {
  if (!st || !span) return -1;
  const Randomiser& r = st->depth == 2 ? kLegacy : kCcsds;
  const std::uint32_t mask = (1u << r.w) - 1;
  std::uint32_t s = r.s;
  for (std::uint64_t i = 0; i < n; ++i) {
    // XORs the span with the randomiser sequence, starting from the fixed state on every call, so
    // applying it twice restores the span.
    span[i] = static_cast<std::uint8_t>((span[i] & 1) ^ ((s >> (r.w - 1)) & 1));
    s = ((s << 1) | (std::popcount(s & r.m) & 1)) & mask;
  }
  return 0;
}

int frame_stage_interleave(const frame_stage_t* st, std::uint8_t* span, std::uint64_t n) {
  if (!st || !span || n == 0) return -1;
  // A depth or unit of 0 counts as 1. With depth 4 and unit 8, a span of 96 bits gives 3 columns;
  // 100 bits would be refused.
  const std::uint64_t rows = st->depth ? st->depth : 1;
  const std::uint64_t unit = st->unit_bits ? st->unit_bits : 1;
  const std::uint64_t block = rows * unit;  // both below 2^32: no overflow
  if (n % block != 0) return -1;
  const std::uint64_t cols = n / block;
  return kv::guard(-1, [&] {
    std::unique_ptr<interleaver_t, void (*)(interleaver_t*)> il(
        interleaver_create(rows, cols, unit), interleaver_destroy);
    if (!il) return -1;
    std::vector<std::uint8_t> tmp(n);
    if (interleaver_interleave(il.get(), span, n, tmp.data(), n) != n) return -1;
    std::memcpy(span, tmp.data(), n);
    return 0;
  });
}

std::uint64_t frame_stage_conv(const frame_stage_t*, const std::uint8_t* frame, std::uint64_t n,
                               std::uint8_t* out, std::uint64_t cap) {
  // The rate-2 encoder's output is about twice n, so n must be at most cap / 2.
  if (!frame || !out || n == 0 || n > cap / 2) return 0;
  return kv::guard<std::uint64_t>(0, [&]() -> std::uint64_t {
    static constexpr std::uint32_t kPoly[2] = {0x79, 0x5B};
    std::unique_ptr<conv_enc_t, void (*)(conv_enc_t*)> enc(conv_enc_create(kPoly, 2, 7, 0x2),
                                                           conv_enc_destroy);
    if (!enc) return 0;
    // The frame may lie inside the output buffer: encode from a copy.
    std::vector<std::uint8_t> in(frame, frame + n);
    return conv_enc_encode(enc.get(), in.data(), n, out, cap);
  });
}

int frame_add_field(frame_desc_t* desc, const char* name, const code_spec_t* code,
                    std::uint64_t reps) {
  // A name is cut to FRAME_NAME_SIZE - 1 characters so that it always ends in a NUL. Duplicate
  // non-empty names are refused, compared on the cut name.
  if (!desc || desc->n_fields >= FRAME_MAX_FIELDS) return -1;
  char cut[FRAME_NAME_SIZE] = {};
  if (name) std::strncpy(cut, name, FRAME_NAME_SIZE - 1);
  if (cut[0] != '\0' && find_field(desc, cut, 0) >= 0) return -1;
  const std::uint32_t i = desc->n_fields;
  frame_field_t& f = desc->fields[i];
  f = frame_field_t{};
  std::memcpy(f.name, cut, FRAME_NAME_SIZE);
  if (code) f.code = *code;
  f.reps = reps;
  desc->n_fields = i + 1;
  return static_cast<int>(i);
}

int frame_add_derived(frame_desc_t* desc, const char* name, std::uint64_t bits) {
  // The field gets no code; it becomes derived only when frame_add_stage ends a stage on it.
  if (bits == 0) return -1;
  const int i = frame_add_field(desc, name, nullptr, 0);
  if (i >= 0) desc->fields[i].bits = bits;
  return i;
}

int frame_add_stage(frame_desc_t* desc, std::uint32_t kind, const char* first,
                    const char* last) {
  // Both names must exist and last must not come before first; the new stage starts with a zero
  // rate and depth.
  if (!desc || !first || !last || desc->n_stages >= FRAME_MAX_STAGES) return -1;
  if (desc->n_fields > FRAME_MAX_FIELDS) return -1;
  const int f = find_field(desc, first, 0);
  if (f < 0) return -1;
  const int l = find_field(desc, last, static_cast<std::uint32_t>(f));
  if (l < 0) return -1;
  const std::uint32_t s = desc->n_stages;
  frame_stage_t& st = desc->stages[s];
  st = frame_stage_t{};
  st.kind = kind;
  st.first_field = static_cast<std::uint32_t>(f);
  st.n_fields = static_cast<std::uint32_t>(l - f + 1);
  frame_field_t& lf = desc->fields[l];
  // Marks the last field as derived by this stage (1-based), but only if it declares bits, has no
  // code and is not already claimed by an earlier stage.
  if (lf.bits != 0 && lf.code.len == 0 && lf.derived_by == 0) lf.derived_by = s + 1;
  desc->n_stages = s + 1;
  return static_cast<int>(s);
}

// A supplied frame is copied whole. Otherwise fields are added in the order asm, preamble, sync,
// payload, crc and rs_parity, then stages in the order CRC, RS, randomise, interleave and conv.
int frame_from_options(const scene_source_t* src, frame_desc_t* out) {
  if (!src || !out) return -1;
  if (src->frame) {
    *out = *src->frame;
    return 0;
  }
  std::memset(out, 0, sizeof(*out));
  frame_desc_t& d = *out;
  const char* first = nullptr;
  if (src->use_asm) {
    code_spec_t asm_code{};
    asm_code.kind = CODE_LITERAL;
    asm_code.len = 32;
    asm_code.bits = const_cast<std::uint8_t*>(FRAME_ASM_BITS);  // read only
    if (frame_add_field(&d, "asm", &asm_code, 1) < 0) return -1;
    first = "asm";
  }
  // DSSS sources get no preamble field, and neither does a source with an empty acquisition code
  // or zero reps.
  if (src->type != SRC_DSSS && src->acq_code.len != 0 && src->acq_reps >= 1) {
    if (frame_add_field(&d, "preamble", &src->acq_code, src->acq_reps) < 0) return -1;
    if (!first) first = "preamble";
  }
  if (src->sync.len != 0) {
    if (frame_add_field(&d, "sync", &src->sync, 1) < 0) return -1;
    if (!first) first = "sync";
  }
  if (frame_add_field(&d, "payload", &src->payload, 1) < 0) return -1;
  if (!first) first = "payload";
  const char* last = "payload";
  if (src->crc) {
    if (frame_add_derived(&d, "crc", 16) < 0) return -1;
    last = "crc";
  }
  if (src->rs_depth != 0) {
    if (src->rs_depth < 0) return -1;
    // The parity field holds 32 octets, or 256 bits, per codeword. Since the RS stage needs depth
    // * 2040 bits from payload through rs_parity, payload plus crc must come to depth * 1784 bits.
    if (frame_add_derived(&d, "rs_parity", 256ull * static_cast<std::uint32_t>(src->rs_depth)) < 0)
      return -1;
    last = "rs_parity";
  }
  if (src->crc && frame_add_stage(&d, STAGE_CRC16, "payload", "crc") < 0) return -1;
  if (src->rs_depth != 0) {
    const int s = frame_add_stage(&d, STAGE_RS, "payload", "rs_parity");
    if (s < 0) return -1;
    d.stages[s].depth = static_cast<std::uint32_t>(src->rs_depth);
  }
  if (src->randomise != RANDOMISE_OFF) {
    // The randomise and interleave spans run from payload to the last field added, so they cover
    // the crc and parity bits as well.
    const int s = frame_add_stage(&d, STAGE_RANDOMISE, "payload", last);
    if (s < 0) return -1;
    d.stages[s].depth = src->randomise == RANDOMISE_LEGACY ? 2 : 1;
  }
  if (src->interleave != 0) {
    if (src->interleave < 0 || src->interleave_unit < 0) return -1;
    const int s = frame_add_stage(&d, STAGE_INTERLEAVE, "payload", last);
    if (s < 0) return -1;
    d.stages[s].depth = static_cast<std::uint32_t>(src->interleave);
    d.stages[s].unit_bits = static_cast<std::uint32_t>(src->interleave_unit);
  }
  if (src->conv) {
    // first and last are the first and last fields added, so this span is the whole frame, as
    // frame_layout requires of an emitting stage; the 2/1 rate doubles the emitted size.
    const int s = frame_add_stage(&d, STAGE_CONV, first, last);
    if (s < 0) return -1;
    d.stages[s].emit_num = 2;
    d.stages[s].emit_den = 1;
  }
  return 0;
}
