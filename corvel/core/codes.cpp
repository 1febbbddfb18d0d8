/*
 * Generates binary code sequences, one bit per output byte, from linear-feedback shift registers
 * and Gold pairs. Each register record is set up by its create call, which masks every input to n
 * bits and refuses bad lengths and zero seeds. The next and fill calls then advance the state
 * stored in the record. code_generate picks the generator from the spec's kind and builds a fresh
 * register on each call, so its output always starts from the seed.
 */
#include "corvel/core/codes.h"

#include <bit>

namespace {

// Indexed by register length, with 65 entries so that n = 64 is a valid index. Entries 0 and 1 are
// zero, and pn_default_poly returns that zero as "no default".
constexpr std::uint64_t kDefaultPoly[65] = {
    0, 0, 0x3, 0x5, 0x9, 0x12, 0x21, 0x41, 0x8e, 0x108, 0x204, 0x402, 0x829, 0x100d,
    0x2015, 0x4001, 0x8016, 0x10004, 0x20013, 0x40013, 0x80004, 0x100002, 0x200001,
    0x400010, 0x80000d, 0x1000004, 0x2000023, 0x4000013, 0x8000004, 0x10000002,
    0x20000029, 0x40000004, 0x80000057, 0x100000029, 0x200000073, 0x400000002,
    0x80000003b, 0x100000001f, 0x2000000031, 0x4000000008, 0x800000001c, 0x10000000004,
    0x2000000001f, 0x4000000002c, 0x80000000032, 0x10000000000d, 0x200000000097,
    0x400000000010, 0x80000000005b, 0x1000000000038, 0x200000000000e, 0x4000000000025,
    0x8000000000004, 0x10000000000023, 0x2000000000003e, 0x40000000000023,
    0x8000000000004a, 0x100000000000016, 0x200000000000031, 0x40000000000003d,
    0x800000000000001, 0x1000000000000013, 0x2000000000000034, 0x4000000000000001,
    0x800000000000000d};

// The n >= 64 branch avoids shifting a 64-bit value by 64, which is undefined; n = 7 gives 0x7F.
std::uint64_t mask_of(std::uint32_t n) { return n >= 64 ? ~0ull : (1ull << n) - 1; }

std::uint8_t parity(std::uint64_t x) { return static_cast<std::uint8_t>(std::popcount(x) & 1); }

}  // namespace

std::uint64_t pn_default_poly(std::uint32_t n) { return n <= 64 ? kDefaultPoly[n] : 0; }

int lfsr_create(lfsr_t* r, std::uint64_t poly, std::uint64_t init, std::uint32_t n,
                std::uint32_t form) {
  // An all-zero register never leaves zero, so a zero init is refused before masking.
  if (!r || n < 1 || n > 64 || init == 0) return -1;
  const std::uint64_t mask = mask_of(n);
  r->n = n;
  r->form = form == LFSR_FIBONACCI ? LFSR_FIBONACCI : LFSR_GALOIS;
  r->mask = mask;
  r->poly = poly & mask;
  // Bit 0 of the tap mask is the constant term of x*p(x) + 1; with poly 0x41 and n = 7 the taps
  // are (0x82 | 1) & 0x7F = 0x03.
  r->taps = ((r->poly << 1) | 1) & mask;
  r->init = init & mask;
  r->state = r->init;
  return 0;
}

void lfsr_reset(lfsr_t* r) { r->state = r->init; }

std::uint8_t lfsr_next(lfsr_t* r) {
  const std::uint64_t s = r->state;
  // The output is bit 0 of the state before the update, so the first call returns bit 0 of init.
  const std::uint8_t out = static_cast<std::uint8_t>(s & 1);
  if (r->form == LFSR_FIBONACCI) {
    const std::uint64_t f = parity(s & r->taps);
    // Fibonacci step: the parity of the tapped bits enters at the top bit, n - 1, as the state
    // shifts right.
    r->state = (s >> 1) | (f << (r->n - 1));
  } else {
    // Galois step: the polynomial is XORed in only when the bit just shifted out was 1.
    r->state = ((s >> 1) ^ (out ? r->poly : 0)) & r->mask;
  }
  return out;
}

void lfsr_fill(lfsr_t* r, std::uint8_t* out, std::uint64_t k) {
  // The form is chosen once per call; the loops are the single steps above.
  std::uint64_t s = r->state;
  if (r->form == LFSR_FIBONACCI) {
    const std::uint64_t taps = r->taps;
    const std::uint32_t top = r->n - 1;
    for (std::uint64_t i = 0; i < k; ++i) {
      out[i] = static_cast<std::uint8_t>(s & 1);
      s = (s >> 1) | (static_cast<std::uint64_t>(parity(s & taps)) << top);
    }
  } else {
    const std::uint64_t poly = r->poly, mask = r->mask;
    for (std::uint64_t i = 0; i < k; ++i) {
      const std::uint64_t bit = s & 1;
      out[i] = static_cast<std::uint8_t>(bit);
      // 0 - bit is all ones when bit is 1 and zero otherwise, so the polynomial is applied without
      // a branch.
      s = ((s >> 1) ^ (poly & (0 - bit))) & mask;
    }
  }
  r->state = s;
}

int gold_create(gold_t* g, std::uint64_t taps_a, std::uint64_t seed_a, std::uint64_t taps_b,
                std::uint64_t seed_b, std::uint32_t n) {
  if (!g || n < 1 || n > 64 || seed_a == 0 || seed_b == 0) return -1;
  const std::uint64_t mask = mask_of(n);
  g->n = n;
  g->mask = mask;
  g->taps_a = taps_a & mask;
  g->taps_b = taps_b & mask;
  g->init_a = g->a = seed_a & mask;
  g->init_b = g->b = seed_b & mask;
  return 0;
}

std::uint8_t gold_next(gold_t* g) {
  // The output is the top bit, n - 1, of a XOR b, taken before either register moves.
  const std::uint8_t out = static_cast<std::uint8_t>(((g->a ^ g->b) >> (g->n - 1)) & 1);
  // Both registers shift left and take the parity of their tapped bits into bit 0; the mask drops
  // the bit shifted out. Taps are used as given here, not derived from a polynomial as in
  // lfsr_create.
  g->a = ((g->a << 1) | parity(g->a & g->taps_a)) & g->mask;
  g->b = ((g->b << 1) | parity(g->b & g->taps_b)) & g->mask;
  return out;
}

void gold_fill(gold_t* g, std::uint8_t* out, std::uint64_t k) {
  for (std::uint64_t i = 0; i < k; ++i) out[i] = gold_next(g);
}

std::uint64_t code_generate(const code_spec_t* code, std::uint8_t* out, std::uint64_t cap) {
  if (!code || !out || code->len == 0 || code->len > cap) return 0;
  const std::uint64_t len = code->len;
  switch (code->kind) {
    case CODE_LITERAL:
      if (!code->bits) return 0;
      for (std::uint64_t i = 0; i < len; ++i) out[i] = code->bits[i] & 1;
      return len;
    case CODE_PN: {
      // A zero poly takes the default for reg_bits, and zero seeds become 1 so that the create
      // call does not refuse them.
      const std::uint64_t poly = code->poly ? code->poly : pn_default_poly(code->reg_bits);
      lfsr_t r;
      if (lfsr_create(&r, poly, code->seed ? code->seed : 1, code->reg_bits,
                      code->lfsr == LFSR_FIBONACCI ? LFSR_FIBONACCI : LFSR_GALOIS) != 0)
        return 0;
      lfsr_fill(&r, out, len);
      return len;
    }
    case CODE_GOLD: {
      gold_t g;
      if (gold_create(&g, code->taps_a, code->seed_a ? code->seed_a : 1, code->taps_b,
                      code->seed_b ? code->seed_b : 1, code->reg_bits) != 0)
        return 0;
      gold_fill(&g, out, len);
      return len;
    }
    case CODE_DOTTED:
      // Alternating pattern starting with 1: out is 1, 0, 1, 0, ...
      for (std::uint64_t i = 0; i < len; ++i) out[i] = static_cast<std::uint8_t>((i & 1) == 0);
      return len;
    default:
      return 0;
  }
}
