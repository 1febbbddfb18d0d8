// Code generators: known vectors, full periods against a brute-force period
// search, masking of seeds, and the materialisation rules of code_generate.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "corvel/core/codes.h"

namespace {

// Writes each byte as the digit '0' plus its value, stopping at n or the vector's end, whichever
// comes first.
std::string bits_text(const std::vector<std::uint8_t>& b, std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n && i < b.size(); ++i) s += static_cast<char>('0' + b[i]);
  return s;
}

// Fields not set here stay zero from value-initialisation. A poly of 0 behaves like the register's
// default polynomial: for 7 bits, 0 and 0x41 give the same bits.
code_spec_t pn_code(std::uint64_t len, std::uint32_t n, std::uint64_t poly, std::uint64_t seed,
                    std::uint32_t form) {
  code_spec_t c{};
  c.kind = CODE_PN;
  c.len = len;
  c.reg_bits = n;
  c.poly = poly;
  c.seed = seed;
  c.lfsr = form;
  return c;
}

code_spec_t gold_code(std::uint64_t len, std::uint32_t n, std::uint64_t ta, std::uint64_t sa,
                      std::uint64_t tb, std::uint64_t sb) {
  code_spec_t c{};
  c.kind = CODE_GOLD;
  c.len = len;
  c.reg_bits = n;
  c.taps_a = ta;
  c.seed_a = sa;
  c.taps_b = tb;
  c.seed_b = sb;
  return c;
}

// The capacity passed equals the length, so a spec that generates is expected to fill it exactly.
// A mismatch is recorded without stopping the test.
std::vector<std::uint8_t> generate(const code_spec_t& c) {
  std::vector<std::uint8_t> out(c.len);
  EXPECT_EQ(code_generate(&c, out.data(), out.size()), c.len);
  return out;
}

// Smallest p such that the sequence repeats with period p over all it shows.
std::uint64_t brute_period(const std::vector<std::uint8_t>& b, std::uint64_t max_p) {
  // Each candidate p is checked against every pair i, i+p that fits in the vector. For a 3-bit
  // register (full = 7) and 26 bits, p = 7 compares 19 pairs. The function returns 0 if no p up to
  // max_p fits.
  for (std::uint64_t p = 1; p <= max_p; ++p) {
    bool ok = true;
    for (std::uint64_t i = 0; i + p < b.size() && ok; ++i) ok = b[i] == b[i + p];
    if (ok) return p;
  }
  return 0;
}

struct VectorCase {
  const char* name;
  code_spec_t code;
  const char* first;
};

// Seed 0 is expected to act as seed 1 for both PN and Gold codes. Seed 256 in an 8-bit register
// masks to zero, and the output stays all zeros.
TEST(Codes, KnownVectors) {
  const VectorCase cases[] = {
      {"pn7 galois", pn_code(16, 7, 0, 1, LFSR_GALOIS), "1111111010101001"},
      {"pn7 fibonacci", pn_code(16, 7, 0, 1, LFSR_FIBONACCI), "1000000100000110"},
      {"pn7 galois explicit poly", pn_code(16, 7, 0x41, 1, LFSR_GALOIS), "1111111010101001"},
      {"pn7 seed 0 is seed 1", pn_code(16, 7, 0, 0, LFSR_GALOIS), "1111111010101001"},
      {"pn8 seed masks to zero", pn_code(16, 8, 0, 256, LFSR_GALOIS), "0000000000000000"},
      {"pn8 fibonacci seed masks to zero", pn_code(16, 8, 0, 256, LFSR_FIBONACCI),
       "0000000000000000"},
      {"gold5", gold_code(20, 5, 0x12, 1, 0x1e, 1), "00000001101111011010"},
      {"gold5 seeds 0 are 1", gold_code(20, 5, 0x12, 0, 0x1e, 0), "00000001101111011010"},
      {"dotted", code_spec_t{CODE_DOTTED, 5, nullptr, 0, 0, 0, 0, 0, 0, 0, 0}, "10101"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto b = generate(c.code);
    EXPECT_EQ(bits_text(b, b.size()), c.first);
  }
}

TEST(Codes, GoldIsXorOfTopBits) {
  // Plainly written reference: two left-shifting registers, top bits XORed.
  const std::uint32_t n = 5;
  std::uint64_t a = 1, b = 1;
  const std::uint64_t ta = 0x12, tb = 0x1e, mask = 31;
  const auto got = generate(gold_code(200, n, ta, 1, tb, 1));
  // Each output bit is taken before stepping. Each register shifts left and takes in the parity of
  // its tapped bits, masked to 5 bits.
  for (std::size_t i = 0; i < got.size(); ++i) {
    const int expect = static_cast<int>(((a >> (n - 1)) ^ (b >> (n - 1))) & 1);
    ASSERT_EQ(got[i], expect) << i;
    a = ((a << 1) | (__builtin_popcountll(a & ta) & 1)) & mask;
    b = ((b << 1) | (__builtin_popcountll(b & tb) & 1)) & mask;
  }
}

TEST(Codes, DefaultPolynomialsGiveFullPeriods) {
  for (std::uint32_t n = 2; n <= 14; ++n) {
    for (std::uint32_t form : {LFSR_GALOIS, LFSR_FIBONACCI}) {
      SCOPED_TRACE(std::to_string(n) + (form == LFSR_GALOIS ? " galois" : " fibonacci"));
      const std::uint64_t full = (1ull << n) - 1;
      // The length is 3·full + 5, so a period up to the limit 2·full is compared over at least one
      // more full period. For n = 4 that is 50 bits and a limit of 30.
      const auto b = generate(pn_code(3 * full + 5, n, 0, 1, form));
      EXPECT_EQ(brute_period(b, 2 * full), full);
      // Over one period every non-zero n-bit window appears exactly once.
      std::vector<int> seen(full + 1, 0);
      // Each window reads n consecutive bits, first bit most significant. Seeing every non-zero
      // value once over one period is what a maximal-length sequence gives.
      for (std::uint64_t i = 0; i < full; ++i) {
        std::uint64_t w = 0;
        for (std::uint32_t j = 0; j < n; ++j) w = (w << 1) | b[i + j];
        ++seen[w];
      }
      EXPECT_EQ(seen[0], 0);
      for (std::uint64_t w = 1; w <= full; ++w) ASSERT_EQ(seen[w], 1) << w;
    }
  }
}

TEST(Codes, SeventhRegisterRepeatsAfter127) {
  for (std::uint32_t form : {LFSR_GALOIS, LFSR_FIBONACCI}) {
    const auto b = generate(pn_code(128, 7, 0, 1, form));
    // A period of 127 puts bit 127 back at bit 0.
    EXPECT_EQ(b[127], b[0]);
  }
}

TEST(Codes, LargeRegistersStepLikeTheirDefinition) {
  // Registers of 33 ... 64 bits against the per-bit definition written out here.
  for (std::uint32_t n : {33u, 48u, 63u, 64u}) {
    for (std::uint32_t form : {LFSR_GALOIS, LFSR_FIBONACCI}) {
      SCOPED_TRACE(n);
      // For 64 bits the mask is written out, since shifting by 64 is undefined.
      const std::uint64_t mask = n == 64 ? ~0ull : (1ull << n) - 1;
      const std::uint64_t p = pn_default_poly(n);
      ASSERT_NE(p, 0u);
      ASSERT_NE(p & (1ull << (n - 1)), 0u) << "leading term";
      const std::uint64_t seed = 0x123456789abcdefull & mask;
      const auto got = generate(pn_code(300, n, 0, seed, form));
      std::uint64_t s = seed;
      // The Fibonacci tap mask is the polynomial shifted up with a 1 in bit 0, kept within the
      // register.
      const std::uint64_t t = ((p << 1) | 1) & mask;
      for (std::size_t i = 0; i < got.size(); ++i) {
        // The output bit is the state's lowest bit. Galois shifts right and XORs the polynomial in
        // when that bit was 1. Fibonacci puts the parity of the tapped bits into the top bit.
        ASSERT_EQ(got[i], s & 1) << i;
        if (form == LFSR_GALOIS) {
          s = ((s >> 1) ^ ((s & 1) ? p : 0)) & mask;
        } else {
          const std::uint64_t f = __builtin_popcountll(s & t) & 1;
          s = (s >> 1) | (f << (n - 1));
        }
      }
    }
  }
}

TEST(Codes, FillEqualsSingleSteps) {
  for (std::uint32_t form : {LFSR_GALOIS, LFSR_FIBONACCI}) {
    lfsr_t a, b;
    ASSERT_EQ(lfsr_create(&a, pn_default_poly(11), 5, 11, form), 0);
    // The struct copy gives both registers the same start. Two fills of 400 and 600 bits must
    // equal 1000 single steps and end in the same state.
    b = a;
    std::vector<std::uint8_t> bulk(1000);
    lfsr_fill(&a, bulk.data(), 400);
    lfsr_fill(&a, bulk.data() + 400, 600);
    for (std::size_t i = 0; i < bulk.size(); ++i) ASSERT_EQ(bulk[i], lfsr_next(&b)) << i;
    EXPECT_EQ(a.state, b.state);
    lfsr_reset(&a);
    EXPECT_EQ(a.state, a.init);
  }
}

TEST(Codes, Refusals) {
  lfsr_t r;
  gold_t g;
  EXPECT_EQ(lfsr_create(&r, 0x41, 1, 0, LFSR_GALOIS), -1);
  EXPECT_EQ(lfsr_create(&r, 0x41, 1, 65, LFSR_GALOIS), -1);
  EXPECT_EQ(lfsr_create(&r, 0x41, 0, 7, LFSR_GALOIS), -1);
  EXPECT_EQ(lfsr_create(&r, 0x41, 1, 64, LFSR_GALOIS), 0);
  // A zero seed in either register, or a width of 65, is refused.
  EXPECT_EQ(gold_create(&g, 1, 0, 1, 1, 5), -1);
  EXPECT_EQ(gold_create(&g, 1, 1, 1, 0, 5), -1);
  EXPECT_EQ(gold_create(&g, 1, 1, 1, 1, 65), -1);
  // No default polynomial exists below 2 bits or above 64.
  EXPECT_EQ(pn_default_poly(1), 0u);
  EXPECT_EQ(pn_default_poly(0), 0u);
  EXPECT_EQ(pn_default_poly(65), 0u);
  EXPECT_EQ(pn_default_poly(8), 0x8eu);

  // The buffer is filled with 7 as a sentinel, so any write by a refused spec shows up.
  std::vector<std::uint8_t> out(8, 7);
  std::uint8_t lit[3] = {1, 0, 3};
  const code_spec_t literal{CODE_LITERAL, 3, lit, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(code_generate(&literal, out.data(), 3), 3u);
  EXPECT_EQ(bits_text(out, 3), "101");  // each byte reduced to its lowest bit
  struct Refused {
    const char* name;
    code_spec_t code;
    std::uint64_t cap;
  };
  const Refused refused[] = {
      {"longer than capacity", pn_code(9, 7, 0, 1, 0), 8},
      {"zero length", pn_code(0, 7, 0, 1, 0), 8},
      {"literal without bits", code_spec_t{CODE_LITERAL, 4, nullptr, 0, 0, 0, 0, 0, 0, 0, 0}, 8},
      {"literal of zero bits", code_spec_t{CODE_LITERAL, 0, lit, 0, 0, 0, 0, 0, 0, 0, 0}, 8},
      {"register of 0 bits", pn_code(4, 0, 0, 1, 0), 8},
      {"register of 65 bits", pn_code(4, 65, 0, 1, 0), 8},
      {"gold of 65 bits", gold_code(4, 65, 1, 1, 1, 1), 8},
      {"unknown kind", code_spec_t{9, 4, nullptr, 0, 0, 0, 0, 0, 0, 0, 0}, 8},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    std::fill(out.begin(), out.end(), 7);
    EXPECT_EQ(code_generate(&c.code, out.data(), c.cap), 0u);
    EXPECT_EQ(out[0], 7) << "nothing written";
  }
}

// Generating from the same spec twice is expected to give identical bits, so no register state
// carries over between calls.
TEST(Codes, MaterialisingTwiceGivesTheSameBits) {
  const code_spec_t c = gold_code(500, 9, 0x110, 3, 0x1a9, 77);
  EXPECT_EQ(generate(c), generate(c));
  const code_spec_t p = pn_code(500, 9, 0, 99, LFSR_FIBONACCI);
  EXPECT_EQ(generate(p), generate(p));
}

}  // namespace
