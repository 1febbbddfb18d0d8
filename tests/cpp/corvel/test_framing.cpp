// Framing: the stage constants against their published check values, the
// Reed-Solomon frames against the channel-coding decoder, the layout rules, and
// the description the framing keys imply for every combination of keys, checked
// against a plain statement of the rules written out here.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "coding/core/rs_codec.h"
#include "corvel/core/codes.h"
#include "corvel/core/framing.h"

namespace {

using Bits = std::vector<std::uint8_t>;

// Builds a bit vector from text, one element per '0' or '1' character. Any other character is
// skipped, so "10 11" gives four bits and an empty string gives an empty vector.
Bits bits_of(const char* s) {
  Bits b;
  for (; *s; ++s)
    if (*s == '0' || *s == '1') b.push_back(static_cast<std::uint8_t>(*s - '0'));
  return b;
}

// Renders n elements as '0'/'1' text for readable failure messages. Each element must hold 0 or 1,
// or the output holds other characters.
std::string text_of(const std::uint8_t* b, std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += static_cast<char>('0' + b[i]);
  return s;
}

// Packs bits into octets, most significant bit first, so the caller must supply at least 8 *
// n_octets bits. For example, bits 1,0,0,0,0,0,0,1 give 0x81.
std::vector<std::uint8_t> octets_of(const std::uint8_t* b, std::size_t n_octets) {
  std::vector<std::uint8_t> o(n_octets);
  for (std::size_t i = 0; i < n_octets; ++i)
    for (int k = 0; k < 8; ++k) o[i] = static_cast<std::uint8_t>((o[i] << 1) | b[i * 8 + k]);
  return o;
}

// Wraps a bit vector as a literal code spec that points into b's storage, so b must outlive the
// spec and must not be resized while the spec is in use.
code_spec_t literal(Bits& b) {
  code_spec_t c{};
  c.kind = CODE_LITERAL;
  c.len = b.size();
  c.bits = b.data();
  return c;
}

// Builds a stage positionally in the order kind, first field, field count, depth, unit bits, emit
// numerator and emit denominator. Trailing arguments that are left out stay zero.
frame_stage_t stage(std::uint32_t kind, std::uint32_t first, std::uint32_t n,
                    std::uint32_t depth = 0, std::uint32_t unit = 0, std::uint32_t num = 0,
                    std::uint32_t den = 0) {
  return frame_stage_t{kind, first, n, depth, unit, num, den};
}

// ---------------------------------------------------------------- stage constants

TEST(FramingStages, Crc16CheckValue) {
  // Packs the nine ASCII digits into bits, most significant bit of each character first. 0x29B1 is
  // the well-known check value for a CRC-16 with initial register 0xFFFF and no final XOR. The
  // empty case shows that zero bits leave the register at its initial 0xFFFF.
  Bits b;
  for (const char* p = "123456789"; *p; ++p)
    for (int k = 7; k >= 0; --k) b.push_back(static_cast<std::uint8_t>((*p >> k) & 1));
  EXPECT_EQ(frame_crc16(b.data(), b.size()), 0x29B1);
  EXPECT_EQ(frame_crc16(b.data(), 0), 0xFFFF);
}

TEST(FramingStages, Crc16StageWritesTheCrcOfTheSpanHead) {
  std::mt19937 rng(3);
  // For each span length, the stage covers field 0 only and runs straight on the raw span. It must
  // write the CRC of the first n - 16 bits into the last 16 bits.
  for (std::uint64_t n : {17u, 40u, 1000u}) {
    Bits span(n);
    for (auto& x : span) x = rng() & 1;
    const frame_stage_t st = stage(STAGE_CRC16, 0, 1);
    ASSERT_EQ(frame_stage_crc16(&st, span.data(), n), 0);
    const std::uint16_t crc = frame_crc16(span.data(), n - 16);
    // Bit k of the tail is bit 15 - k of the CRC, so the CRC is stored most significant bit first.
    for (int k = 0; k < 16; ++k) EXPECT_EQ(span[n - 16 + k], (crc >> (15 - k)) & 1);
    // With no final XOR, the register over the message and its CRC ends at zero.
    EXPECT_EQ(frame_crc16(span.data(), n), 0);
    // The stage reads only the head, so running it again changes nothing.
    Bits again(span.begin(), span.end());
    ASSERT_EQ(frame_stage_crc16(&st, again.data(), n), 0);
    EXPECT_EQ(again, span);
  }
  // A span of exactly 16 bits, which leaves no message bits ahead of the CRC, is rejected with -1.
  Bits sixteen(16, 0);
  const frame_stage_t st = stage(STAGE_CRC16, 0, 1);
  EXPECT_EQ(frame_stage_crc16(&st, sixteen.data(), 16), -1);
}

TEST(FramingStages, RandomiserFirstOctetsAndPeriods) {
  struct Case {
    const char* name;
    std::uint32_t depth;
    std::vector<std::uint8_t> first;
    std::uint64_t period;
  };
  // Depth selects the sequence: 2 gives a period-255 sequence, and 1 gives a period-131071 one.
  // Depth 0 must behave exactly like depth 1.
  const Case cases[] = {
      {"legacy", 2, {0xFF, 0x48, 0x0E, 0xC0, 0x9A, 0x0D, 0x70, 0xBC}, 255},
      {"ccsds", 1, {0x1C, 0x71, 0xB9, 0x1B, 0xA9, 0xBA, 0x84, 0x57}, 131071},
      {"ccsds by depth 0", 0, {0x1C, 0x71, 0xB9, 0x1B, 0xA9, 0xBA, 0x84, 0x57}, 131071},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Two full periods plus 64 bits means every index compared against index + period covers more
    // than a whole period. For period 255 that is 574 bits.
    const std::uint64_t n = 2 * c.period + 64;
    Bits seq(n);
    frame_randomiser_bits(c.depth, seq.data(), n);
    EXPECT_EQ(octets_of(seq.data(), 8), c.first);
    // The sequence repeats with its period and with no shorter one that divides it.
    for (std::uint64_t i = 0; i + c.period < n; ++i) ASSERT_EQ(seq[i], seq[i + c.period]) << i;
    for (std::uint64_t p : {c.period / 3, c.period / 5, c.period / 17, std::uint64_t{1}}) {
      if (p == 0 || c.period % p != 0) continue;
      bool same = true;
      for (std::uint64_t i = 0; i + p < n && same; ++i) same = seq[i] == seq[i + p];
      EXPECT_FALSE(same) << "period " << p;
    }
    // The stage XORs the span with the sequence, restarting at the span's first bit.
    Bits span(100);
    // Sets every third bit, so an XOR with the wrong sequence or at the wrong offset shows up.
    for (std::size_t i = 0; i < span.size(); ++i) span[i] = static_cast<std::uint8_t>(i % 3 == 0);
    Bits orig = span;
    const frame_stage_t st = stage(STAGE_RANDOMISE, 0, 1, c.depth);
    ASSERT_EQ(frame_stage_randomise(&st, span.data(), span.size()), 0);
    for (std::size_t i = 0; i < span.size(); ++i) ASSERT_EQ(span[i], orig[i] ^ seq[i]);
  }
}

TEST(FramingStages, ConvVectors) {
  // Emit numerator 2 over denominator 1 makes a rate-1/2 encoder, writing two output bits per
  // input bit.
  const frame_stage_t st = stage(STAGE_CONV, 0, 1, 0, 0, 2, 1);
  struct Case {
    const char* in;
    const char* out;
  };
  // All zeros give 01 pairs because both parities are 0 and the second is inverted. A single 1
  // enters bit 6, which both 0171 and 0133 tap, so both parities are 1 and the inverted second bit
  // makes the pair "10".
  const Case cases[] = {
      {"10000000", "10 11 10 10 01 00 10 01"},
      {"00000000", "01 01 01 01 01 01 01 01"},
      {"1", "10"},
  };
  for (const auto& c : cases) {
    Bits in = bits_of(c.in), want = bits_of(c.out);
    // The output is prefilled with 9, so any position the stage fails to write stays visibly
    // wrong.
    Bits out(2 * in.size(), 9);
    EXPECT_EQ(frame_stage_conv(&st, in.data(), in.size(), out.data(), out.size()), want.size());
    EXPECT_EQ(out, want) << c.in;
    // Too little room, or no input, writes nothing.
    EXPECT_EQ(frame_stage_conv(&st, in.data(), in.size(), out.data(), out.size() - 1), 0u);
    EXPECT_EQ(frame_stage_conv(&st, in.data(), 0, out.data(), out.size()), 0u);
  }
}

// A plainly written rate-1/2 encoder: K = 7, generators 0o171 and 0o133, the
// second output inverted, newest bit in the register's top position.
Bits conv_reference(const Bits& in) {
  Bits out;
  // The register starts at zero, and no flush bits are appended, so the output is exactly two bits
  // per input bit.
  unsigned reg = 0;
  for (std::uint8_t b : in) {
    // Shifts the register right and puts the new bit in bit 6, then masks to the seven stages of a
    // K = 7 code.
    reg = ((reg >> 1) | (static_cast<unsigned>(b) << 6)) & 0x7F;
    out.push_back(static_cast<std::uint8_t>(__builtin_popcount(reg & 0171) & 1));
    out.push_back(static_cast<std::uint8_t>((__builtin_popcount(reg & 0133) & 1) ^ 1));
  }
  return out;
}

TEST(FramingStages, ConvMatchesAPlainEncoder) {
  std::mt19937 rng(11);
  // An odd length of 501 random bits checks that the whole output matches, not just a prefix.
  Bits in(501);
  for (auto& x : in) x = rng() & 1;
  Bits out(2 * in.size());
  const frame_stage_t st = stage(STAGE_CONV, 0, 1, 0, 0, 2, 1);
  ASSERT_EQ(frame_stage_conv(&st, in.data(), in.size(), out.data(), out.size()), out.size());
  EXPECT_EQ(out, conv_reference(in));
}

TEST(FramingStages, InterleaveReadsColumnsOfUnits) {
  struct Case {
    std::uint32_t depth, unit;
    std::uint64_t n;
    bool ok;
  };
  // A case succeeds only when n divides evenly by depth * unit. 48 is not a multiple of 32, and 13
  // is not a multiple of 6, so both must return -1. Depth or unit 0 act as 1.
  const Case cases[] = {{4, 8, 64, true}, {3, 1, 12, true}, {0, 0, 5, true},
                        {5, 2, 30, true}, {4, 8, 48, false}, {3, 2, 13, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.depth) + "x" + std::to_string(c.unit) + " over " +
                 std::to_string(c.n));
    Bits span(c.n);
    // The (i*7/3)&1 pattern is not a simple repetition, so a unit that lands in the wrong place
    // usually changes the result.
    for (std::size_t i = 0; i < span.size(); ++i) span[i] = static_cast<std::uint8_t>((i * 7 / 3) & 1);
    Bits orig = span;
    const frame_stage_t st = stage(STAGE_INTERLEAVE, 0, 1, c.depth, c.unit);
    const int rc = frame_stage_interleave(&st, span.data(), span.size());
    if (!c.ok) {
      EXPECT_EQ(rc, -1);
      continue;
    }
    ASSERT_EQ(rc, 0);
    const std::uint64_t rows = c.depth ? c.depth : 1, unit = c.unit ? c.unit : 1;
    const std::uint64_t cols = c.n / (rows * unit);
    // Units are written row by row, with cols units per row, and read out column by column. Unit i
    // * cols + j moves to position i + rows * j. For example, with 3 rows over 12 bits, unit 1
    // lands at position 3.
    for (std::uint64_t i = 0; i < rows; ++i)
      for (std::uint64_t j = 0; j < cols; ++j)
        for (std::uint64_t b = 0; b < unit; ++b)
          ASSERT_EQ(span[(i + rows * j) * unit + b], orig[(i * cols + j) * unit + b]);
  }
}

// ---------------------------------------------------------------- Reed-Solomon

// The basis conversions written out from their row constants.
struct Basis {
  // Two 256-entry lookup tables between symbol bases. to_conv is filled from dual_rows and to_dual
  // from conv_rows.
  std::uint8_t to_conv[256], to_dual[256];
  Basis() {
    const std::uint8_t dual_rows[8] = {0xC5, 0x42, 0x2E, 0xFD, 0xF0, 0x79, 0xAC, 0xCC};
    const std::uint8_t conv_rows[8] = {0x8D, 0xEF, 0xEC, 0x86, 0xFA, 0x99, 0xAF, 0x7B};
    // Each table is linear over GF(2). An entry is the XOR of one row constant for each set input
    // bit, with bit 7 picking row 0.
    for (int v = 0; v < 256; ++v) {
      to_conv[v] = to_dual[v] = 0;
      for (int bit = 7; bit >= 0; --bit) {
        if (!(v >> bit & 1)) continue;
        to_conv[v] ^= dual_rows[7 - bit];
        to_dual[v] ^= conv_rows[7 - bit];
      }
    }
  }
};

TEST(FramingRs, BasisConversionsAreInverse) {
  const Basis b;
  // Checking every value in both directions proves each table is a bijection and undoes the other.
  for (int v = 0; v < 256; ++v) {
    EXPECT_EQ(b.to_dual[b.to_conv[v]], v);
    EXPECT_EQ(b.to_conv[b.to_dual[v]], v);
  }
}

// Builds the implied frame of a source with the Reed-Solomon key at `depth`, then
// decodes every codeword with the channel-coding decoder after converting the
// symbols back to the conventional basis.
void check_rs_frame(std::uint32_t depth, bool crc) {
  SCOPED_TRACE("depth " + std::to_string(depth) + (crc ? " with crc" : " without crc"));
  // The seed differs for each depth and CRC setting, so each call checks different data.
  std::mt19937 rng(depth * 17 + crc);
  // Sized so that the payload, plus a 16-bit CRC when one is on, fills exactly 1784 bits (223
  // octets) per codeword. For depth 5 with a CRC this is 8904 bits.
  Bits payload(1784 * depth - (crc ? 16 : 0));
  for (auto& x : payload) x = rng() & 1;
  scene_source_t src;
  source_defaults(&src);
  src.type = SRC_BITS;
  src.crc = crc;
  src.rs_depth = static_cast<std::int32_t>(depth);
  src.payload = literal(payload);
  ASSERT_EQ(source_check_framing(&src), nullptr);
  frame_desc_t d;
  ASSERT_EQ(frame_from_options(&src, &d), 0);
  // Each codeword is 2040 bits (255 octets), so the built frame must be exactly 2040 * depth bits.
  const std::uint64_t t = 2040ull * depth;
  Bits out(t);
  ASSERT_EQ(frame_build(&d, frame_registry(), out.data(), out.size()), t);
  // The information bits travel unchanged.
  for (std::size_t i = 0; i < payload.size(); ++i) ASSERT_EQ(out[i], payload[i]);

  const Basis basis;
  rs_codec_t* rs = rs_codec_create(32, 8, 0x87, 112, 11);
  ASSERT_NE(rs, nullptr);
  const auto oct = octets_of(out.data(), 255 * depth);
  for (std::uint32_t j = 0; j < depth; ++j) {
    std::vector<std::uint8_t> word(255), dual(255);
    for (int k = 0; k < 255; ++k) {
      // Codewords are interleaved one symbol at a time, so symbol k of codeword j is octet k *
      // depth + j. For example, at depth 5, symbol 2 of codeword 1 is octet 11.
      dual[k] = oct[k * depth + j];
      word[k] = basis.to_conv[dual[k]];
    }
    EXPECT_EQ(rs_codec_codeword_ok(rs, word.data(), 255), 1) << "codeword " << j;
    // The dual-basis symbols themselves are not a codeword of the conventional code.
    EXPECT_EQ(rs_codec_codeword_ok(rs, dual.data(), 255), 0) << "codeword " << j;
    // Sixteen symbol errors are corrected back to the built word.
    std::vector<std::uint8_t> hit = word;
    // Because 37 is coprime to 255 and e < 16, the sixteen positions are distinct. The XOR values
    // 1 to 16 are nonzero, so each one is a real symbol error.
    for (int e = 0; e < 16; ++e) hit[(e * 37 + j) % 255] ^= static_cast<std::uint8_t>(1 + e);
    EXPECT_EQ(rs_codec_decode(rs, hit.data(), 255), 16);
    EXPECT_EQ(hit, word);
  }
  rs_codec_destroy(rs);
}

TEST(FramingRs, CcsdsFramesDecode) {
  // Depths 1 and 5 are checked with and without a CRC, and depth 8 with one.
  for (std::uint32_t depth : {1u, 5u}) {
    check_rs_frame(depth, true);
    check_rs_frame(depth, false);
  }
  check_rs_frame(8, true);
}

TEST(FramingRs, SpanAndDepthRules) {
  struct Case {
    std::uint32_t depth;
    std::uint64_t n;
    int rc;
  };
  // Depths 1 to 4 and 8 are accepted, while 0, 6, 7 and 9 are rejected. The span must equal 2040 *
  // depth exactly, so 2039 bits at depth 1, or 2040 bits at depth 2, fail.
  const Case cases[] = {{1, 2040, 0},  {2, 4080, 0},  {3, 6120, 0}, {4, 8160, 0},
                        {8, 16320, 0}, {6, 12240, -1}, {7, 14280, -1}, {0, 0, -1},
                        {9, 18360, -1}, {1, 2039, -1}, {2, 2040, -1}};
  for (const auto& c : cases) {
    // The buffer has one spare bit, so the length passed to the stage, not the size of the buffer,
    // decides the result.
    Bits span(c.n + 1, 0);
    const frame_stage_t st = stage(STAGE_RS, 0, 1, c.depth);
    EXPECT_EQ(frame_stage_rs(&st, span.data(), c.n), c.rc) << c.depth << " " << c.n;
  }
}

TEST(FramingRs, ConcurrentFirstUseBuildsTheSameFrames) {
  // The tables are built on first use; eight threads race to be first and all
  // must get the frame a later single-threaded build gives.
  std::mt19937 rng(99);
  Bits span(2040 * 2);
  // Only the 1784 information bits of each codeword are randomised. The parity region stays zero
  // until the stage fills it.
  for (std::size_t i = 0; i < 1784 * 2; ++i) span[i] = rng() & 1;
  const frame_stage_t st = stage(STAGE_RS, 0, 1, 2);
  // Each thread works on its own copy. The return codes start at -2, so a thread that never stored
  // its result is caught.
  std::vector<Bits> results(8, span);
  std::vector<int> rcs(8, -2);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] { rcs[i] = frame_stage_rs(&st, results[i].data(), span.size()); });
  for (auto& th : threads) th.join();
  // The reference is built after every thread has joined, starting from an untouched copy of the
  // same input.
  Bits ref = span;
  ASSERT_EQ(frame_stage_rs(&st, ref.data(), ref.size()), 0);
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(rcs[i], 0);
    EXPECT_EQ(results[i], ref);
  }
}

// ---------------------------------------------------------------- layout and build

struct FrameCase {
  const char* name;
  // Each field's literal is given as text, and an empty string leaves the field with no code.
  std::vector<std::string> lits;        // one per field ("" = no code)
  std::vector<std::uint64_t> reps;      // per field, default 0
  std::vector<std::uint64_t> declared;  // per field "bits", default 0
  std::vector<std::uint32_t> derived;   // per field derived_by, default 0
  std::vector<frame_stage_t> stages;
  bool lays_out;
  // t is the expected total frame bits and e the emitted bits, which differ only when a stage
  // declares a rate.
  std::uint64_t t, e;
  // Whether frame_build is expected to return a nonzero length.
  bool builds;
  const char* built;  // expected bits, or null to skip the comparison
};

// Keeps the descriptor together with the bit vectors its literal specs point into, so the specs
// stay valid for as long as the descriptor.
struct Owned {
  frame_desc_t d{};
  std::vector<Bits> store;
};

void make(const FrameCase& c, Owned& o) {
  // store is sized once, before any spec takes a pointer into it, so later assignments never move
  // vectors that specs already reference.
  o.store.resize(c.lits.size());
  o.d.n_fields = static_cast<std::uint32_t>(c.lits.size());
  // Fields whose per-field vectors are shorter keep the zero values from d{}.
  for (std::size_t i = 0; i < c.lits.size(); ++i) {
    frame_field_t& f = o.d.fields[i];
    o.store[i] = bits_of(c.lits[i].c_str());
    if (!o.store[i].empty()) f.code = literal(o.store[i]);
    if (i < c.reps.size()) f.reps = c.reps[i];
    if (i < c.declared.size()) f.bits = c.declared[i];
    if (i < c.derived.size()) f.derived_by = c.derived[i];
  }
  o.d.n_stages = static_cast<std::uint32_t>(c.stages.size());
  for (std::size_t s = 0; s < c.stages.size(); ++s) o.d.stages[s] = c.stages[s];
}

TEST(FramingLayout, Rules) {
  // A rate-1/2 conv stage over fields 0 and 1.
  const frame_stage_t conv_all2 = stage(STAGE_CONV, 0, 2, 0, 0, 2, 1);
  // Case "emitting stage over all fields" encodes "10000000" as "1011101001001001", the same
  // output ConvVectors expects. Case "interleave over its span" puts units 11,11,00,00 through 2
  // rows of 2, giving 11001100. Some cases lay out but refuse to build: a zero-length derived CRC,
  // a 16-bit CRC span, an unknown kind 7 that covers fields, and rates or in-place stages that
  // conflict with conv.
  const FrameCase cases[] = {
      {"one literal field", {"1010"}, {}, {}, {}, {}, true, 4, 4, true, "1010"},
      {"reps 3", {"10"}, {3}, {}, {}, {}, true, 6, 6, true, "101010"},
      {"reps 0 counts as 1", {"10"}, {0}, {}, {}, {}, true, 2, 2, true, "10"},
      {"declared bits ignored beside a code", {"10"}, {}, {99}, {}, {}, true, 2, 2, true, "10"},
      {"empty field", {"", "11"}, {}, {}, {}, {}, true, 2, 2, true, "11"},
      {"declared length without code or stage", {"1", ""}, {}, {0, 16}, {}, {}, false, 0, 0,
       false, nullptr},
      {"derived crc over a non-empty field", {"1", ""}, {}, {0, 16}, {0, 1},
       {stage(STAGE_CRC16, 0, 2)}, true, 17, 17, true, nullptr},
      {"derived crc over empty fields", {"", ""}, {}, {0, 16}, {0, 1},
       {stage(STAGE_CRC16, 0, 2)}, true, 0, 0, false, nullptr},
      {"derived field not last of its stage", {"", "1"}, {}, {16, 0}, {1, 0},
       {stage(STAGE_CRC16, 0, 2)}, false, 0, 0, false, nullptr},
      {"derived by a missing stage", {"1", ""}, {}, {0, 16}, {0, 2},
       {stage(STAGE_CRC16, 0, 2)}, false, 0, 0, false, nullptr},
      {"derived by a stage covering nothing", {"1", ""}, {}, {0, 16}, {0, 1},
       {stage(STAGE_CRC16, 0, 0)}, true, 1, 1, true, "1"},
      {"stage past the fields", {"1"}, {}, {}, {}, {stage(STAGE_CRC16, 0, 2)}, false, 0, 0,
       false, nullptr},
      {"two emitting stages", {"10", "01"}, {}, {}, {}, {conv_all2, conv_all2}, false, 0, 0,
       false, nullptr},
      {"emitting stage missing the first field", {"10", "01"}, {}, {}, {},
       {stage(STAGE_CONV, 1, 1, 0, 0, 2, 1)}, false, 0, 0, false, nullptr},
      {"emitting stage over all fields", {"1", "0000000"}, {}, {}, {}, {conv_all2}, true, 8, 16,
       true, "1011101001001001"},
      {"crc over 17 bits", {"10110", "000000000000"}, {}, {}, {},
       {stage(STAGE_CRC16, 0, 2)}, true, 17, 17, true, nullptr},
      {"crc over 16 bits", {"1011", "000000000000"}, {}, {}, {}, {stage(STAGE_CRC16, 0, 2)},
       true, 16, 16, false, nullptr},
      {"rs depth 6 lays out but does not build", {std::string(12240, '1')}, {}, {}, {},
       {stage(STAGE_RS, 0, 1, 6)}, true, 12240, 12240, false, nullptr},
      {"rs depth 5 builds", {std::string(10200, '1')}, {}, {}, {}, {stage(STAGE_RS, 0, 1, 5)},
       true, 10200, 10200, true, nullptr},
      {"numeric kind 7 over a span", {"1"}, {}, {}, {}, {stage(7, 0, 1)}, true, 1, 1, false,
       nullptr},
      {"numeric kind 7 over nothing", {"1"}, {}, {}, {}, {stage(7, 0, 0)}, true, 1, 1, true, "1"},
      {"conv without its rate", {"10"}, {}, {}, {}, {stage(STAGE_CONV, 0, 1)}, true, 2, 2, false,
       nullptr},
      {"conv at rate 3/1", {"10"}, {}, {}, {}, {stage(STAGE_CONV, 0, 1, 0, 0, 3, 1)}, true, 2, 6,
       false, nullptr},
      {"rate below 1", {"10"}, {}, {}, {}, {stage(STAGE_CONV, 0, 1, 0, 0, 1, 2)}, true, 2, 1,
       false, nullptr},
      {"in-place stage declaring a rate", {"10110", "000000000000"}, {}, {}, {},
       {stage(STAGE_CRC16, 0, 2, 0, 0, 2, 1)}, true, 17, 34, false, nullptr},
      {"in-place stage after the emitting one", {"10110", "000000000000"}, {}, {}, {},
       {conv_all2, stage(STAGE_CRC16, 0, 2)}, true, 17, 34, false, nullptr},
      {"interleave over its span", {"11110000"}, {}, {}, {},
       {stage(STAGE_INTERLEAVE, 0, 1, 2, 2)}, true, 8, 8, true, "11001100"},
      {"interleave with a remainder", {"1111000"}, {}, {}, {},
       {stage(STAGE_INTERLEAVE, 0, 1, 2, 2)}, true, 7, 7, false, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Owned o;
    make(c, o);
    frame_layout_t lay;
    const int rc = frame_layout(&o.d, &lay);
    ASSERT_EQ(rc == 0, c.lays_out);
    // At least 64 bits, prefilled with 7, so any bit the build leaves unwritten cannot pass for a
    // frame bit.
    Bits out(c.e > 64 ? c.e : 64, 7);
    // The build runs even when layout fails, and must then return 0.
    const std::uint64_t e = frame_build(&o.d, frame_registry(), out.data(), out.size());
    EXPECT_EQ(e != 0, c.builds);
    // When layout fails, the contents of lay are not compared.
    if (!c.lays_out) continue;
    EXPECT_EQ(lay.total_bits, c.t);
    EXPECT_EQ(lay.emit_bits, c.e);
    if (c.builds) {
      EXPECT_EQ(e, c.e);
      if (c.built) {
        EXPECT_EQ(text_of(out.data(), e), c.built);
      }
    }
  }
}

TEST(FramingLayout, CountsAndCapacity) {
  Owned o;
  Bits one = bits_of("1");
  // Seventeen fields, or nine stages, exceed what the layout accepts.
  o.d.n_fields = 17;
  frame_layout_t lay;
  EXPECT_EQ(frame_layout(&o.d, &lay), -1);
  o.d.n_fields = 1;
  o.d.fields[0].code = literal(one);
  o.d.n_stages = 9;
  EXPECT_EQ(frame_layout(&o.d, &lay), -1);
  o.d.n_stages = 0;
  Bits out(4, 0);
  // A capacity of 0 bits builds nothing. One bit exactly fits the single one-bit field, and a
  // build needing no stage operation works without a registry.
  EXPECT_EQ(frame_build(&o.d, nullptr, out.data(), 0), 0u);
  EXPECT_EQ(frame_build(&o.d, nullptr, out.data(), 1), 1u);
  // Repetitions whose length overflows 64 bits fail the layout.
  o.d.fields[0].reps = ~0ull;
  Bits two = bits_of("10");
  o.d.fields[0].code = literal(two);
  EXPECT_EQ(frame_layout(&o.d, &lay), -1);
  // Without a registry, rs, randomise and conv stages have no operation.
  o.d.fields[0].reps = 1;
  o.d.n_stages = 1;
  // Depth 2 selects the period-255 sequence for this randomise stage.
  o.d.stages[0] = stage(STAGE_RANDOMISE, 0, 1, 2);
  EXPECT_EQ(frame_build(&o.d, nullptr, out.data(), out.size()), 0u);
  EXPECT_EQ(frame_build(&o.d, frame_registry(), out.data(), out.size()), 2u);
  EXPECT_EQ(text_of(out.data(), 2), "01");  // 10 XOR the legacy sequence's 11
}

TEST(FramingLayout, GeneratedFieldsUseTheirCode) {
  Owned o;
  o.d.n_fields = 2;
  code_spec_t pn{};
  pn.kind = CODE_PN;
  // A 16-bit pn field repeated twice gives 32 bits, and the 3-bit dotted field adds "101", for 35
  // in all. No stages are present, so a null registry is enough.
  pn.len = 16;
  pn.reg_bits = 7;
  o.d.fields[0].code = pn;
  o.d.fields[0].reps = 2;
  code_spec_t dotted{};
  dotted.kind = CODE_DOTTED;
  dotted.len = 3;
  o.d.fields[1].code = dotted;
  Bits out(40);
  ASSERT_EQ(frame_build(&o.d, nullptr, out.data(), out.size()), 35u);
  EXPECT_EQ(text_of(out.data(), 35), "1111111010101001" "1111111010101001" "101");
  // A pn field whose register cannot be made fails the build.
  o.d.fields[0].code.reg_bits = 65;
  EXPECT_EQ(frame_build(&o.d, nullptr, out.data(), out.size()), 0u);
}

TEST(FramingImplied, AsmAndConvWithAPayloadAndCrc) {
  Bits payload = bits_of("10110011");
  scene_source_t src;
  source_defaults(&src);
  src.type = SRC_BITS;
  src.use_asm = 1;
  src.conv = 1;
  src.payload = literal(payload);
  frame_desc_t d;
  // The CRC is never set here, yet a 16-bit CRC field appears, so source_defaults must turn it on.
  ASSERT_EQ(frame_from_options(&src, &d), 0);
  frame_layout_t lay;
  ASSERT_EQ(frame_layout(&d, &lay), 0);
  ASSERT_EQ(lay.n_fields, 3u);
  EXPECT_EQ(lay.field_len[0], 32u);
  EXPECT_EQ(lay.field_len[1], 8u);
  EXPECT_EQ(lay.field_len[2], 16u);
  EXPECT_EQ(lay.total_bits, 56u);
  // Conv at rate 1/2 doubles the 56 frame bits to 112.
  EXPECT_EQ(lay.emit_bits, 112u);
  Bits out(112);
  ASSERT_EQ(frame_build(&d, frame_registry(), out.data(), out.size()), 112u);
  const Bits marker(FRAME_ASM_BITS, FRAME_ASM_BITS + 32);
  const Bits enc_marker = conv_reference(marker);
  // The encoder starts from zero and looks at no later bits, so the first 64 output bits depend
  // only on the 32 marker bits.
  EXPECT_EQ(Bits(out.begin(), out.begin() + 64), enc_marker);
  Bits frame = marker;
  frame.insert(frame.end(), payload.begin(), payload.end());
  // The CRC covers the payload alone, not the marker ahead of it.
  const std::uint16_t crc = frame_crc16(payload.data(), payload.size());
  for (int k = 15; k >= 0; --k) frame.push_back(static_cast<std::uint8_t>((crc >> k) & 1));
  EXPECT_EQ(out, conv_reference(frame));
}

TEST(FramingImplied, LegacyRandomiserOnZeros) {
  Bits payload(16, 0);
  scene_source_t src;
  source_defaults(&src);
  src.type = SRC_BITS;
  // With the CRC off, the frame is just the 16-bit payload, so the output is the randomising
  // sequence itself. Its first octets must match the depth-2 case in
  // RandomiserFirstOctetsAndPeriods.
  src.crc = 0;
  src.randomise = RANDOMISE_LEGACY;
  src.payload = literal(payload);
  frame_desc_t d;
  ASSERT_EQ(frame_from_options(&src, &d), 0);
  Bits out(16);
  ASSERT_EQ(frame_build(&d, frame_registry(), out.data(), out.size()), 16u);
  EXPECT_EQ(octets_of(out.data(), 2), (std::vector<std::uint8_t>{0xFF, 0x48}));
}

TEST(FramingImplied, ExplicitFrameIsCopied) {
  frame_desc_t own{};
  own.n_fields = 1;
  std::strcpy(own.fields[0].name, "x");
  own.fields[0].bits = 5;
  scene_source_t src;
  source_defaults(&src);
  src.frame = &own;
  src.use_asm = 1;  // ignored beside an explicit frame
  frame_desc_t d;
  ASSERT_EQ(frame_from_options(&src, &d), 0);
  // The comparison covers every byte of the descriptor, so the implied-frame keys must add nothing
  // when an explicit frame is given.
  EXPECT_EQ(std::memcmp(&d, &own, sizeof(d)), 0);
}

TEST(FramingImplied, AddingFieldsAndStages) {
  frame_desc_t d{};
  Bits b = bits_of("1");
  const code_spec_t c = literal(b);
  // frame_add_field returns the new field's index, or -1 when a non-empty name is already present.
  EXPECT_EQ(frame_add_field(&d, "a", &c, 1), 0);
  EXPECT_EQ(frame_add_field(&d, "a", &c, 1), -1) << "name taken";
  EXPECT_EQ(frame_add_field(&d, "", &c, 1), 1);
  EXPECT_EQ(frame_add_field(&d, "", &c, 1), 2) << "empty names may repeat";
  EXPECT_EQ(frame_add_field(&d, "abcdefghijklmnopqrstuvwxyz", &c, 1), 3);
  EXPECT_STREQ(d.fields[3].name, "abcdefghijklmno");
  EXPECT_EQ(frame_add_field(&d, "abcdefghijklmnoXYZ", &c, 1), -1) << "same after the cut";
  // A derived field needs a nonzero length.
  EXPECT_EQ(frame_add_derived(&d, "z", 0), -1);
  EXPECT_EQ(frame_add_derived(&d, "z", 16), 4);
  EXPECT_EQ(frame_add_stage(&d, STAGE_CRC16, "z", "a"), -1) << "last before first";
  EXPECT_EQ(frame_add_stage(&d, STAGE_CRC16, "q", "z"), -1) << "unknown name";
  // A stage is given by its first and last field names. It also marks the derived field inside it
  // with derived_by set to the stage index plus one, so 0 means not derived.
  EXPECT_EQ(frame_add_stage(&d, STAGE_CRC16, "a", "z"), 0);
  EXPECT_EQ(d.fields[4].derived_by, 1u);
  EXPECT_EQ(d.stages[0].first_field, 0u);
  EXPECT_EQ(d.stages[0].n_fields, 5u);
  // A second stage over a field that is already derived leaves its derived_by unchanged.
  EXPECT_EQ(frame_add_stage(&d, STAGE_RS, "z", "z"), 1);
  EXPECT_EQ(d.fields[4].derived_by, 1u) << "already derived";
  // Stages 2 to 7 fill the eight stage slots, and fields 5 to 15 fill the sixteen field slots.
  for (int s = 2; s < 8; ++s) EXPECT_EQ(frame_add_stage(&d, STAGE_CONV, "a", "a"), s);
  EXPECT_EQ(frame_add_stage(&d, STAGE_CONV, "a", "a"), -1) << "ninth stage";
  for (int i = 5; i < 16; ++i) EXPECT_EQ(frame_add_field(&d, "", &c, 1), i);
  EXPECT_EQ(frame_add_field(&d, "", &c, 1), -1) << "seventeenth field";
}

// Every combination of the framing keys against the rules written out plainly.
TEST(FramingImplied, EveryKeyCombination) {
  struct Want {
    std::string name;
    std::uint64_t len;
  };
  struct WantStage {
    std::uint32_t kind;
    std::string first, last;
    std::uint32_t depth, unit, num, den;
  };
  Bits acq = bits_of("1110010"), sync = bits_of("10101100");
  int checked = 0;
  for (int type : {SRC_BITS, SRC_DSSS}) {
    // The seven bits of mask switch asm, acquisition, sync, CRC, RS, interleave and conv. Together
    // with two source types and three randomiser modes, this gives 768 cases.
    for (int mask = 0; mask < (1 << 7); ++mask) {
      for (int rnd : {RANDOMISE_OFF, RANDOMISE_CCSDS, RANDOMISE_LEGACY}) {
        const bool use_asm = mask & 1, use_acq = mask & 2, use_sync = mask & 4,
                   crc = mask & 8, rs = mask & 16, il = mask & 32, conv = mask & 64;
        SCOPED_TRACE("type " + std::to_string(type) + " keys " + std::to_string(mask) +
                     " randomise " + std::to_string(rnd));
        const std::uint32_t depth = rs ? 2 : 0;
        // With RS the payload fills two codewords' 1784 information bits each, less the CRC.
        // Without RS it is 48 bits of the (i*5/7)&1 pattern.
        Bits payload(rs ? 1784 * depth - (crc ? 16 : 0) : 48, 0);
        for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = (i * 5 / 7) & 1;
        Bits data_code = bits_of("10110111000");
        scene_source_t src;
        source_defaults(&src);
        src.type = type;
        src.use_asm = use_asm;
        // Three repetitions of the 7-bit acquisition code make the 21-bit preamble. A DSSS source
        // never gets a preamble field.
        src.acq_reps = 3;
        if (use_acq) src.acq_code = literal(acq);
        if (use_sync) src.sync = literal(sync);
        if (type == SRC_DSSS) src.data_code = literal(data_code);
        src.crc = crc;
        src.rs_depth = static_cast<std::int32_t>(depth);
        src.randomise = rnd;
        src.interleave = il ? 8 : 0;
        src.interleave_unit = il ? 1 : 0;
        src.conv = conv;
        src.payload = literal(payload);

        std::vector<Want> want;
        if (use_asm) want.push_back({"asm", 32});
        if (use_acq && type != SRC_DSSS) want.push_back({"preamble", 21});
        if (use_sync) want.push_back({"sync", 8});
        want.push_back({"payload", payload.size()});
        if (crc) want.push_back({"crc", 16});
        // The check symbols add 2040 - 1784 = 256 bits per codeword.
        if (rs) want.push_back({"rs_parity", 256 * depth});
        const std::string last = rs ? "rs_parity" : crc ? "crc" : "payload";
        const std::string first = want[0].name;
        std::vector<WantStage> stages;
        // The stages are listed in the order they must appear: CRC, RS, randomise, interleave,
        // conv. All but conv start at the payload, and conv starts at the first field of the
        // frame.
        if (crc) stages.push_back({STAGE_CRC16, "payload", "crc", 0, 0, 0, 0});
        if (rs) stages.push_back({STAGE_RS, "payload", "rs_parity", depth, 0, 0, 0});
        if (rnd) stages.push_back({STAGE_RANDOMISE, "payload", last,
                                   rnd == RANDOMISE_LEGACY ? 2u : 1u, 0, 0, 0});
        if (il) stages.push_back({STAGE_INTERLEAVE, "payload", last, 8, 1, 0, 0});
        if (conv) stages.push_back({STAGE_CONV, first, last, 0, 0, 2, 1});

        frame_desc_t d;
        ASSERT_EQ(frame_from_options(&src, &d), 0);
        ASSERT_EQ(d.n_fields, want.size());
        frame_layout_t lay;
        ASSERT_EQ(frame_layout(&d, &lay), 0);
        std::uint64_t t = 0;
        for (std::size_t i = 0; i < want.size(); ++i) {
          EXPECT_EQ(d.fields[i].name, want[i].name);
          EXPECT_EQ(lay.field_off[i], t);
          EXPECT_EQ(lay.field_len[i], want[i].len) << want[i].name;
          t += want[i].len;
        }
        EXPECT_EQ(lay.total_bits, t);
        EXPECT_EQ(lay.emit_bits, conv ? 2 * t : t);
        ASSERT_EQ(d.n_stages, stages.size());
        // Returns ~0u for a name that is not in the expected list, so a stage pointing at a
        // missing field fails the comparison.
        auto index = [&](const std::string& name) {
          for (std::size_t i = 0; i < want.size(); ++i)
            if (want[i].name == name) return static_cast<std::uint32_t>(i);
          return ~0u;
        };
        for (std::size_t s = 0; s < stages.size(); ++s) {
          const frame_stage_t& st = d.stages[s];
          const WantStage& w = stages[s];
          EXPECT_EQ(st.kind, w.kind);
          EXPECT_EQ(st.first_field, index(w.first));
          EXPECT_EQ(st.first_field + st.n_fields - 1, index(w.last));
          EXPECT_EQ(st.depth, w.depth);
          EXPECT_EQ(st.unit_bits, w.unit);
          EXPECT_EQ(st.emit_num, w.num);
          EXPECT_EQ(st.emit_den, w.den);
          std::uint64_t span = 0;
          // A stage's length is the sum of the expected field lengths from its first field to its
          // last.
          for (std::uint32_t i = st.first_field; i <= index(w.last); ++i) span += want[i].len;
          EXPECT_EQ(lay.stage_off[s], lay.field_off[st.first_field]);
          EXPECT_EQ(lay.stage_len[s], span);
        }
        // Every combination passes validation and builds to E bits; the fields
        // outside the randomised and interleaved span keep their codes, and the
        // conv output is the plain encoding of the same frame without conv.
        EXPECT_EQ(source_check_framing(&src), nullptr);
        Bits out(lay.emit_bits);
        ASSERT_EQ(frame_build(&d, frame_registry(), out.data(), out.size()), lay.emit_bits);
        if (conv) {
          // Rebuilding the same source with conv off gives the t-bit frame that conv must encode.
          src.conv = 0;
          frame_desc_t plain;
          ASSERT_EQ(frame_from_options(&src, &plain), 0);
          Bits inner(t);
          ASSERT_EQ(frame_build(&plain, frame_registry(), inner.data(), t), t);
          EXPECT_EQ(out, conv_reference(inner));
        } else {
          // The asm, preamble and sync fields lie ahead of the payload, where the randomise and
          // interleave stages start, so they keep their codes.
          std::uint64_t off = 0;
          if (use_asm) {
            EXPECT_EQ(Bits(out.begin(), out.begin() + 32), Bits(FRAME_ASM_BITS, FRAME_ASM_BITS + 32));
            off += 32;
          }
          if (use_acq && type != SRC_DSSS) {
            for (int r = 0; r < 3; ++r)
              EXPECT_EQ(Bits(out.begin() + off + 7 * r, out.begin() + off + 7 * r + 7), acq);
            off += 21;
          }
          if (use_sync) {
            EXPECT_EQ(Bits(out.begin() + off, out.begin() + off + 8), sync);
          }
          // The payload and CRC can be compared directly only when neither randomising nor
          // interleaving has changed them.
          if (!rnd && !il) {
            const std::uint64_t p = index("payload");
            EXPECT_EQ(Bits(out.begin() + lay.field_off[p], out.begin() + lay.field_off[p] + payload.size()),
                      payload);
            if (crc) {
              const std::uint16_t v = frame_crc16(payload.data(), payload.size());
              const std::uint64_t o = lay.field_off[index("crc")];
              for (int k = 0; k < 16; ++k) EXPECT_EQ(out[o + k], (v >> (15 - k)) & 1);
            }
          }
        }
        ++checked;
      }
    }
  }
  EXPECT_EQ(checked, 2 * 128 * 3);
}

TEST(FramingImplied, EmptyPayloadLeavesDerivedFieldsEmpty) {
  scene_source_t src;
  source_defaults(&src);
  src.type = SRC_DSSS;
  src.use_asm = 1;
  // No payload is set, and RS depth 1 is requested, so the layout must still succeed with
  // zero-length derived fields.
  src.rs_depth = 1;
  frame_desc_t d;
  ASSERT_EQ(frame_from_options(&src, &d), 0);
  frame_layout_t lay;
  ASSERT_EQ(frame_layout(&d, &lay), 0);
  EXPECT_EQ(lay.total_bits, 32u);  // asm only: crc and check symbols follow an empty payload
}

}  // namespace
