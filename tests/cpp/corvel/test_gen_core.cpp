// Waveform generators: each source type's first samples and periods against
// plainly written references, pulse alignment, unit power, calibrated noise,
// instance seeding, creation refusals, and any split of a request.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "corvel/core/codes.h"
#include "corvel/core/framing.h"
#include "corvel/core/gen.h"
#include "corvel/core/levels.h"
#include "corvel/core/noise.h"
#include "corvel/core/pulse.h"
#include "corvel/core/scene.h"

namespace {

using cd = std::complex<double>;

// Deleter that lets a unique_ptr release a parsed scene through scene_free, so every early ASSERT
// return still frees it.
struct SceneDel {
  void operator()(scene_t* s) const { scene_free(s); }
};
// Deleter that lets a unique_ptr release a generator through gen_destroy.
struct GenDel {
  void operator()(source_gen_t* g) const { gen_destroy(g); }
};
using ScenePtr = std::unique_ptr<scene_t, SceneDel>;
using GenPtr = std::unique_ptr<source_gen_t, GenDel>;

// A one-segment scene; its first source.
struct Src {
  ScenePtr scene;
  // scene_parse gives a null pointer when it refuses the JSON, so scene may be empty; every user
  // checks it before reaching seg() or src().
  explicit Src(const std::string& json) : scene(scene_parse(json.c_str(), nullptr)) {}
  const scene_segment_t& seg() const { return scene->segments[0]; }
  const scene_source_t& src() const { return seg().sources[0]; }
  // Builds a new generator from the segment's fs and num_samples and the source's freq, snr and
  // f_end. With the defaults (instance 0, offset 0, no seed advance), two calls give generators
  // that produce the same stream from its start; the noise and split tests rely on this.
  GenPtr gen(std::uint64_t instance = 0, std::uint32_t offset = 0,
             std::int32_t advance = SEED_ADVANCE_NONE) const {
    const scene_source_t& s = src();
    return GenPtr(gen_create(&s, seg().fs, seg().num_samples, s.freq, s.snr, s.f_end, offset,
                             advance, instance));
  }
};

// gen_step must report the whole request as written; the test also asks for more samples than
// num_samples, so the generator keeps producing past the segment length.
std::vector<cf32_t> step(source_gen_t* g, std::uint64_t n) {
  std::vector<cf32_t> v(n);
  EXPECT_EQ(gen_step(g, v.data(), n), n);
  return v;
}

// On a refused scene or generator this records the failure and returns an empty vector, so callers
// that index the result check its size or trust only the recorded failure.
std::vector<cf32_t> first(const std::string& json, std::uint64_t n) {
  Src s(json);
  EXPECT_TRUE(s.scene) << json;
  if (!s.scene) return {};
  GenPtr g = s.gen();
  EXPECT_TRUE(g) << json;
  if (!g) return {};
  return step(g.get(), n);
}

// The source's PN stream written out: default polynomial 0x41 for n = 7, Galois.
std::vector<std::uint8_t> pn_bits(std::uint32_t n, std::uint64_t seed, std::uint64_t count,
                                  std::uint32_t form = LFSR_GALOIS) {
  // lfsr_create returns 0 on success; each lfsr_next then yields one bit, 0 or 1, as the reference
  // for the generator's symbols.
  lfsr_t r;
  EXPECT_EQ(lfsr_create(&r, pn_default_poly(n), seed, n, form), 0);
  std::vector<std::uint8_t> b(count);
  for (auto& v : b) v = lfsr_next(&r);
  return b;
}

// Exact float comparison of both components, with no tolerance.
bool same(const cf32_t& a, const cf32_t& b) { return a.re == b.re && a.im == b.im; }

// Bit 1 maps to -1 and bit 0 to +1, each held for sps = 4 samples; a 7-bit register repeats after
// 2^7 - 1 = 127 symbols. Sample 29, for example, is symbol 7, bits[7] = 0, so +1. Two whole
// periods are checked.
TEST(GenSymbols, BpskHoldsEachPnSymbolForSpsSamplesAndRepeatsEvery127) {
  const auto v = first(R"({"segments": [{"type": "bpsk", "sps": 4, "seed": 1, "pn_length": 7,
                           "num_samples": 2000}]})", 2 * 127 * 4);
  const auto bits = pn_bits(7, 1, 127);
  // The Galois stream from seed 1 starts 1111111010101001.
  EXPECT_EQ(bits[0], 1);
  EXPECT_EQ(bits[7], 0);
  for (std::size_t n = 0; n < v.size(); ++n) {
    const float want = bits[(n / 4) % 127] ? -1.0f : 1.0f;
    ASSERT_TRUE(v[n].re == want && v[n].im == 0.0f) << n;
  }
}

// A 9-bit register has period 2^9 - 1 = 511. With sps 1, sample n is bit n. The 1100 samples
// requested are well past num_samples 10.
TEST(GenSymbols, PnAndFibonacciForms) {
  const auto pn = first(R"({"segments": [{"type": "pn", "sps": 1, "seed": 3, "pn_length": 9,
                           "lfsr": "fibonacci", "num_samples": 10}]})", 1100);
  const auto bits = pn_bits(9, 3, 1100, LFSR_FIBONACCI);
  for (std::size_t n = 0; n < pn.size(); ++n)
    ASSERT_EQ(pn[n].re, bits[n] ? -1.0f : 1.0f) << n;
  // Every sample equals the one 511 later, over 589 pairs, which covers a full period and more.
  for (std::size_t n = 0; n + 511 < pn.size(); ++n) ASSERT_TRUE(same(pn[n], pn[n + 511])) << n;
}

// No pn_length is given, so the 7-bit default register runs. Symbol n takes bit 2n for the real
// sign and bit 2n + 1 for the imaginary sign, each of magnitude 1/sqrt(2) so that |s| = 1. Symbol
// 0 from bits 1, 1 is (-a, -a).
TEST(GenSymbols, QpskTakesTwoPnBitsPerSymbol) {
  const auto v = first(R"({"segments": [{"type": "qpsk", "sps": 1, "seed": 1, "num_samples": 8}]})",
                       300);
  const auto bits = pn_bits(7, 1, 600);
  const float a = 0.70710677f;
  for (std::size_t n = 0; n < v.size(); ++n) {
    ASSERT_EQ(v[n].re, bits[2 * n] ? -a : a) << n;
    ASSERT_EQ(v[n].im, bits[2 * n + 1] ? -a : a) << n;
  }
}

// One table row: the JSON keys added to a bits source, the sps used to index the expected period,
// and that period's symbols.
struct BitsCase {
  const char* what;
  const char* source;  // the keys of a bits source besides "type"
  std::uint32_t sps;
  std::vector<std::complex<float>> period;  // one symbol per entry, each held sps samples
};

TEST(GenSymbols, BitsMappings) {
  const float a = 0.70710677f;
  // The expected -1 symbols carry this float residue of sin(pi) as their imaginary part, so
  // comparisons stay exact. The GT check makes sure it is nonzero, so it is not mistaken for 0.
  const float tiny = static_cast<float>(std::sin(M_PI));
  ASSERT_GT(tiny, 0.0f);
  // From these rows, a qpsk pair's first bit sets the imaginary sign and its second bit the real
  // sign (01 gives (-a, a)). That is the reverse of the qpsk source type. "none" keys each bit as
  // 1 or 0, and bpsk maps 0 to +1 and 1 to -1 + tiny j. With no pattern and no CRC, the period is
  // one zero symbol.
  const BitsCase cases[] = {
      {"qpsk 01 11", R"("modulation": "qpsk", "pattern": "0111", "sps": 3)", 3, {{-a, a}, {-a, -a}}},
      {"qpsk all pairs", R"("modulation": "qpsk", "pattern": "00 01 11 10", "sps": 1)", 1,
       {{a, a}, {-a, a}, {-a, -a}, {a, -a}}},
      {"on-off keying", R"("modulation": "none", "pattern": "10", "sps": 5)", 5, {{1, 0}, {0, 0}}},
      {"bpsk", R"("modulation": "bpsk", "pattern": "011", "sps": 2)", 2, {{1, 0}, {-1, tiny}, {-1, tiny}}},
      {"unknown modulation is bpsk", R"("modulation": "8psk", "pattern": "1", "sps": 1)", 1, {{-1, tiny}}},
      // An odd pattern read two bits at a time wraps around: 011|011 -> 01, 10, 11.
      {"qpsk across the wrap", R"("modulation": "qpsk", "pattern": "011", "sps": 1)", 1,
       {{-a, a}, {a, -a}, {-a, -a}}},
      {"no bits", R"("modulation": "qpsk", "crc": "none")", 8, {{0, 0}}},
  };
  for (const auto& c : cases) {
    // Every case is one bits segment of 64 samples; the row supplies the remaining keys.
    const std::string json = std::string(R"({"segments": [{"type": "bits", "num_samples": 64, )") +
                             c.source + "}]}";
    // per is the length of one period in samples; three periods are read, so the wrap to the start
    // is checked twice.
    const std::size_t per = c.period.size() * c.sps;
    const auto v = first(json, 3 * per);
    ASSERT_EQ(v.size(), 3 * per) << c.what;
    for (std::size_t n = 0; n < v.size(); ++n) {
      // For "qpsk 01 11" with sps 3, sample 4 is symbol 1 % 2 = 1, which is (-a, -a).
      const auto want = c.period[(n / c.sps) % c.period.size()];
      ASSERT_TRUE(v[n].re == want.real() && v[n].im == want.imag())
          << c.what << " sample " << n << ": " << v[n].re << " " << v[n].im;
    }
  }
}

// With modulation "none", bit 1 gives 1.0 and bit 0 gives 0.0, so the samples spell out the 16
// frame bits. 32 samples cover the frame twice.
TEST(GenSymbols, BitsOfAFramedSourceAreTheFrame) {
  // "randomise": "legacy" over an all-zero 16-bit payload with the CRC off: FF 48.
  const auto v = first(R"({"segments": [{"type": "bits", "modulation": "none", "sps": 1,
      "pattern": "0000000000000000", "crc": "none", "randomise": "legacy", "num_samples": 16}]})", 32);
  const char* want = "1111111101001000";
  for (std::size_t n = 0; n < v.size(); ++n) ASSERT_EQ(v[n].re, want[n % 16] == '1' ? 1.0f : 0.0f) << n;
}

// A coded frame (sync marker, payload, CRC, rate-1/2 code: E = 2 (32 + 8 + 16) =
// 112 bits) is the stream, read cyclically: the samples are the built frame.
TEST(GenSymbols, CodedFrameIsTheStreamAndItsPeriod) {
  Src s(R"({"segments": [{"type": "bits", "modulation": "bpsk", "sps": 2, "pattern": "10110001",
      "asm": true, "conv": true, "num_samples": 100}]})");
  ASSERT_TRUE(s.scene);
  frame_desc_t desc;
  // frame_from_options derives the frame description from the parsed source and returns 0 on
  // success. frame_build then writes one bit per byte and returns the bit count, which must be
  // 112.
  ASSERT_EQ(frame_from_options(&s.src(), &desc), 0);
  std::vector<std::uint8_t> frame(112);
  ASSERT_EQ(frame_build(&desc, frame_registry(), frame.data(), frame.size()), 112u);
  GenPtr g = s.gen();
  ASSERT_TRUE(g);
  // Three frame periods at 2 samples per bit; each frame bit maps as bpsk, 1 to -1 and 0 to +1.
  const auto v = step(g.get(), 3 * 112 * 2);
  for (std::size_t n = 0; n < v.size(); ++n)
    ASSERT_EQ(v[n].re, frame[(n / 2) % 112] ? -1.0f : 1.0f) << n;
}

// The symbol list is read as (re, im) pairs: (1, 0), then (0, 1). The unpaired trailing 5 adds no
// symbol, since the expected period has only two.
TEST(GenSymbols, SymbolListsCycle) {
  const auto v = first(R"({"segments": [{"type": "symbols", "symbols": [1, 0, 0, 1, 5], "sps": 2,
                           "num_samples": 8}]})", 12);
  const std::complex<float> want[2] = {{1, 0}, {0, 1}};
  for (std::size_t n = 0; n < v.size(); ++n) {
    ASSERT_EQ(v[n].re, want[(n / 2) % 2].real()) << n;
    ASSERT_EQ(v[n].im, want[(n / 2) % 2].imag()) << n;
  }
  // A symbols source with no list produces zeros rather than being refused.
  const auto empty = first(R"({"segments": [{"type": "symbols", "num_samples": 8}]})", 16);
  for (const auto& s : empty) ASSERT_TRUE(s.re == 0.0f && s.im == 0.0f);
}

// At freq = fs/4 the phase advances by pi/2 per sample, cycling through 1, j, -1, -j. A tolerance
// is used because the values come from computed phases.
TEST(GenTone, QuarterRateToneAndAShiftedBpsk) {
  const auto t = first(R"({"segments": [{"type": "tone", "freq": 250, "fs": 1000, "num_samples": 8}]})", 12);
  const std::complex<float> q[4] = {{1, 0}, {0, 1}, {-1, 0}, {0, -1}};
  for (std::size_t n = 0; n < t.size(); ++n) {
    EXPECT_NEAR(t[n].re, q[n % 4].real(), 1e-6) << n;
    EXPECT_NEAR(t[n].im, q[n % 4].imag(), 1e-6) << n;
  }
  // With no freq the tone is exactly 1 + 0j at every sample.
  const auto dc = first(R"({"segments": [{"type": "tone", "num_samples": 8}]})", 4);
  for (const auto& s : dc) EXPECT_TRUE(s.re == 1.0f && s.im == 0.0f);
  // A bpsk stream at -fs/4: each symbol times the phasor 1, -j, -1, j.
  const auto b = first(R"({"segments": [{"type": "bpsk", "freq": -250, "fs": 1000, "sps": 2,
                           "num_samples": 8}]})", 400);
  // With sps 2, the 400 samples use 200 PN bits. The -fs/4 shift multiplies each sample by the
  // conjugate of the tone cycle.
  const auto bits = pn_bits(7, 1, 200);
  for (std::size_t n = 0; n < b.size(); ++n) {
    const std::complex<float> want = (bits[n / 2] ? -1.0f : 1.0f) * std::conj(q[n % 4]);
    ASSERT_NEAR(b[n].re, want.real(), 1e-6) << n;
    ASSERT_NEAR(b[n].im, want.imag(), 1e-6) << n;
  }
}

// Instantaneous frequency in Hz from the phase step between samples n and n + 1.
double freq_at(const std::vector<cf32_t>& v, std::size_t n, double fs) {
  // arg(b conj(a)) is the phase step in (-pi, pi], so the result is unambiguous only for |f| <
  // fs/2.
  const cd a(v[n].re, v[n].im), b(v[n + 1].re, v[n + 1].im);
  return std::arg(b * std::conj(a)) * fs / (2.0 * M_PI);
}

// With N = fs = 48000 the sweep takes one second from -1000 to 1000 Hz. The frequency at n is
// -1000 + 2000 n / N; for n = 12345 that is -485.625 Hz.
TEST(GenChirp, SweepsTheSegmentAndEndsAtTheEndFrequency) {
  const std::uint64_t N = 48000;
  const auto v = first(R"({"segments": [{"type": "chirp", "freq": -1000, "f_end": 1000,
                           "fs": 48000, "num_samples": 48000}]})", N + 2000);
  // The phase starts at zero, so the first sample is exactly 1 + 0j.
  EXPECT_TRUE(v[0].re == 1.0f && v[0].im == 0.0f);
  EXPECT_NEAR(freq_at(v, 0, 48000), -1000.0, 0.5);
  EXPECT_NEAR(freq_at(v, N / 2, 48000), 0.0, 0.5);
  EXPECT_NEAR(freq_at(v, N - 1, 48000), 1000.0, 0.5);
  // Past the span the frequency stays at f_end.
  EXPECT_NEAR(freq_at(v, N + 1500, 48000), 1000.0, 0.5);
  // Linear in between: the phase step from n to n + 1 is f0 + n k cycles.
  for (std::size_t n : {1000ul, 12345ul, 30000ul})
    EXPECT_NEAR(freq_at(v, n, 48000), -1000.0 + 2000.0 * n / N, 0.05) << n;
  // Every sample, both inside and past the sweep, has unit magnitude.
  for (const auto& s : v) ASSERT_NEAR(double(s.re) * s.re + double(s.im) * s.im, 1.0, 1e-6);
}

// span 1000 sets the sweep length instead of num_samples. At 4000 Hz over 1000 samples the
// frequency rises 4 Hz per sample, giving 3996 Hz at n = 999 and 1996 Hz at n = 499, then it holds
// at 4000. Only frequency is checked, and it matches an unshaped sweep despite the rrc pulse key.
TEST(GenChirp, ExplicitSpanAndIgnoredPulse) {
  const auto v = first(R"({"segments": [{"type": "chirp", "freq": 0, "f_end": 4000, "span": 1000,
      "pulse": "rrc", "fs": 16000, "num_samples": 5000}]})", 3000);
  EXPECT_NEAR(freq_at(v, 999, 16000), 3996.0, 0.05);
  EXPECT_NEAR(freq_at(v, 1000, 16000), 4000.0, 0.05);
  EXPECT_NEAR(freq_at(v, 2500, 16000), 4000.0, 0.05);
  EXPECT_NEAR(freq_at(v, 499, 16000), 1996.0, 0.05);
}

// The chips of a DSSS burst: acquisition code acq_reps times, then every frame bit
// spread by the data code; chip 0 -> 1 + 0j, chip 1 -> -1 with the tiny sin(pi).
TEST(GenDsss, BurstChipsAndLength) {
  // %s takes the extra keys of each case. No num_samples is given, so the parser sets it from the
  // burst length.
  const char* base = R"({"segments": [{"type": "dsss", "sps": 2, "acq_code": "1110010",
      "acq_reps": 2, "payload": "10", "data_code": "11100010010" %s}]})";
  struct C {
    const char* extra;
    std::uint64_t chips;
  };
  // Without a CRC: 2 x 7 acquisition chips plus 2 payload bits x 11 = 36 chips. With the default
  // CRC: 212 - 14 = 198 = 18 bits x 11, so the frame has 16 more bits than the payload.
  for (const C c : {C{R"(, "crc": "none")", 36}, C{"", 212}}) {
    char json[512];
    std::snprintf(json, sizeof json, base, c.extra);
    Src s(json);
    ASSERT_TRUE(s.scene) << json;
    // The parsed segment length is exactly one burst: sps times the chip count.
    EXPECT_EQ(s.seg().num_samples, 2 * c.chips);
    GenPtr g = s.gen();
    ASSERT_TRUE(g);
    // Two bursts are read, so the burst is shown to repeat.
    const auto v = step(g.get(), 2 * c.chips * 2);
    std::string acq = "1110010", code = "11100010010";
    std::string chips = acq + acq;
    if (c.chips == 36) {
      for (char b : std::string("10"))
        for (char k : code) chips += ((b - '0') ^ (k - '0')) ? '1' : '0';
      ASSERT_EQ(chips.size(), 36u);
    }
    const float tiny = static_cast<float>(std::sin(M_PI));
    for (std::size_t n = 0; n < v.size(); ++n) {
      const std::size_t i = (n / 2) % c.chips;
      if (i >= chips.size()) continue;  // the CRC case checks the unspread part only
      const bool one = chips[i] == '1';
      ASSERT_TRUE(v[n].re == (one ? -1.0f : 1.0f) && v[n].im == (one ? tiny : 0.0f)) << n;
    }
  }
}

// Chip rate fs / sps = 10000 against 1000 symbols/s gives 10 chips per data symbol. The code
// repeats every 7 chips, so symbol edges fall at a different code phase each time.
TEST(GenDsss, ContinuousSpreadingDriftsAgainstTheSymbols) {
  // x = 100000 / (1000 * 10) = 10 chips per data symbol against a 7-chip code.
  const char* code = "1101000";
  for (const char* data : {"none", "prbs"}) {
    const std::string json = std::string(R"({"segments": [{"type": "dsss", "fs": 100000,
        "symbol_rate": 1000, "sps": 10, "data_code": "1101000", "seed": 1, "data": ")") +
                             data + R"(", "num_samples": 1000}]})";
    Src s(json);
    ASSERT_TRUE(s.scene);
    GenPtr g = s.gen();
    ASSERT_TRUE(g) << data;
    const std::size_t chips = 300;
    const auto v = step(g.get(), chips * 10);
    // 300 chips at 10 per symbol need 30 data bits; one extra is drawn.
    const auto bits = pn_bits(7, 1, chips / 10 + 1);
    for (std::size_t n = 0; n < v.size(); ++n) {
      // Chip i = n / 10 carries data symbol i / 10 and code chip i % 7. The sample is +1 when they
      // agree. Sample 75 is chip 7: symbol 0 against code chip '1'.
      const std::size_t i = n / 10;
      const int d = std::strcmp(data, "none") == 0 ? 0 : bits[i / 10];
      const int k = code[i % 7] - '0';
      ASSERT_TRUE(v[n].re == (d == k ? 1.0f : -1.0f) && v[n].im == 0.0f) << data << " sample " << n;
    }
  }
  // Payload bits as data, read cyclically by symbol index; a fractional x.
  Src p(R"({"segments": [{"type": "dsss", "fs": 25000, "symbol_rate": 1000, "sps": 1,
      "data_code": "10", "payload": "011", "num_samples": 1000}]})");
  ASSERT_TRUE(p.scene);
  GenPtr g = p.gen();
  ASSERT_TRUE(g);
  const auto v = step(g.get(), 500);
  for (std::size_t i = 0; i < v.size(); ++i) {
    const int d = "011"[static_cast<std::size_t>(std::floor(i / 25.0)) % 3] - '0';
    const int k = "10"[i % 2] - '0';
    ASSERT_EQ(v[i].re, d == k ? 1.0f : -1.0f) << i;
  }
}

// One unit symbol followed by zeros: its RRC pulse peaks at rrc_span sps, in the
// direct form (sps 3) and the polyphase form (sps 4) alike.
TEST(GenPulse, RrcPeakAlignment) {
  for (int sps : {3, 4, 1, 8, 5}) {
    // A unit symbol followed by 39 zero symbols, as (re, im) pairs, so only one pulse is present.
    std::string syms = "1, 0";
    for (int k = 1; k < 40; ++k) syms += ", 0, 0";
    const int span = 4;
    const std::string json = R"({"segments": [{"type": "symbols", "pulse": "rrc", "rrc_beta": 0.35,
        "rrc_span": 4, "num_samples": 100, "sps": )" + std::to_string(sps) + R"(, "symbols": [)" +
                             syms + "]}]}";
    // 2 span + 1 symbols of filter length plus one more symbol covers the whole pulse and some
    // quiet after it.
    const auto v = first(json, (2 * span + 1) * sps + sps);
    ASSERT_FALSE(v.empty());
    std::size_t peak = 0;
    for (std::size_t n = 0; n < v.size(); ++n)
      if (std::fabs(v[n].re) > std::fabs(v[peak].re)) peak = n;
    // The pulse reaches its peak after the filter's half length of span x sps samples, e.g. 16 at
    // sps 4.
    EXPECT_EQ(peak, std::size_t(span * sps)) << "sps " << sps;
    // The peak is sqrt(sps) times the unit-energy centre tap, and the first sample
    // the first tap: the filter's rise starts at sample 0.
    std::vector<float> g(2 * sps * span + 1);
    // rrc_design returns the number of taps written, here all 2 sps span + 1.
    ASSERT_EQ(rrc_design(0.35, sps, span, g.data(), g.size()), g.size());
    const float root = static_cast<float>(std::sqrt(double(sps)));
    // Exact equality: the sample is the tap scaled by sqrt(sps) in float, with nothing else added.
    EXPECT_EQ(v[peak].re, root * g[span * sps]) << "sps " << sps;
    EXPECT_EQ(v[0].re, root * g[0]) << "sps " << sps;
  }
}

// A shaped bpsk stream is the convolution of sqrt(sps) g with the PN symbols.
TEST(GenPulse, ShapedBpskIsTheScaledConvolution) {
  // Symbol k enters at sample k x sps, so sample n sums taps g[n - k sps] for every k with 0 <= n
  // - k sps < taps. At sps 3, n = 4 takes g[4] from symbol 0 and g[1] from symbol 1. The tolerance
  // covers float summation order.
  for (int sps : {3, 4}) {
    const std::string json = R"({"segments": [{"type": "bpsk", "pulse": "rrc", "rrc_beta": 0.25,
        "rrc_span": 2, "num_samples": 100, "seed": 1, "sps": )" + std::to_string(sps) + "}]}";
    const auto v = first(json, 60 * sps);
    std::vector<float> g(2 * sps * 2 + 1);
    ASSERT_EQ(rrc_design(0.25, sps, 2, g.data(), g.size()), g.size());
    const float root = static_cast<float>(std::sqrt(double(sps)));
    const auto bits = pn_bits(7, 1, 60);
    for (std::size_t n = 0; n < v.size(); ++n) {
      double want = 0;
      for (std::size_t k = 0; k * sps <= n; ++k)
        if (n - k * sps < g.size()) want += double(root * g[n - k * sps]) * (bits[k] ? -1 : 1);
      ASSERT_NEAR(v[n].re, want, 2e-6) << "sps " << sps << " sample " << n;
      ASSERT_EQ(v[n].im, 0.0f);
    }
  }
}

// Mean |x|^2 over [from, size); from must be below size, or the division is by zero or wraps.
// Skipping the start leaves out the filter's rise.
double mean_power(const std::vector<cf32_t>& v, std::size_t from = 0) {
  double p = 0;
  for (std::size_t i = from; i < v.size(); ++i) p += double(v[i].re) * v[i].re + double(v[i].im) * v[i].im;
  return p / double(v.size() - from);
}

// Every listed source is checked for unit mean power within 1 % over 300000 samples, after its
// first 100 samples.
TEST(GenPower, UnitPowerGeneratorsOverLongRuns) {
  const char* sources[] = {
      R"("type": "tone", "freq": 123.4, "fs": 1000)",
      R"("type": "chirp", "freq": -300, "f_end": 200, "fs": 1000)",
      R"("type": "pn", "pn_length": 15, "sps": 3)",
      R"("type": "bpsk", "pn_length": 15, "sps": 8, "freq": 11, "fs": 1000)",
      R"("type": "qpsk", "pn_length": 15, "sps": 2)",
      R"("type": "bpsk", "pn_length": 15, "sps": 4, "pulse": "rrc", "rrc_beta": 0.35)",
      R"("type": "bpsk", "pn_length": 15, "sps": 3, "pulse": "rrc", "rrc_beta": 0.5)",
      R"("type": "qpsk", "pn_length": 15, "sps": 8, "pulse": "rrc", "rrc_beta": 0.2, "rrc_span": 6)",
      R"("type": "bits", "modulation": "qpsk", "sps": 2, "payload_gen": {"kind": "pn", "len": 32767, "reg_bits": 15})",
      R"("type": "bits", "modulation": "bpsk", "sps": 5, "pulse": "rrc", "payload_gen": {"kind": "pn", "len": 32767, "reg_bits": 15})",
      R"("type": "dsss", "fs": 100000, "symbol_rate": 1000, "sps": 10, "data_code": "1101000", "pn_length": 9)",
      R"("type": "dsss", "sps": 2, "acq_code": "1110010", "payload": "1011001110001111", "data_code": "11100010010")",
  };
  for (const char* s : sources) {
    const std::string json = std::string(R"({"segments": [{"num_samples": 300000, )") + s + "}]}";
    const auto v = first(json, 300000);
    ASSERT_FALSE(v.empty()) << s;
    EXPECT_NEAR(mean_power(v, 100), 1.0, 0.01) << s;
  }
}

// Noise of a noisy source: per-component variance sigma^2 within 1 %, and the SNR
// measured in the samples is the scene's to a tenth of a dB.
TEST(GenNoise, CalibratedNoise) {
  struct C {
    const char* src;
    double fs_snr;  // the per-sample SNR the source's SNR means
  };
  const C cases[] = {
      {R"("type": "bpsk", "snr": 10, "snr_mode": "fs", "sps": 4, "pn_length": 15)", 10.0},
      {R"("type": "bpsk", "snr": 10, "sps": 8, "pn_length": 15)", 10.0 - 10 * std::log10(8.0)},
      {R"("type": "qpsk", "snr": 6, "snr_mode": "ebno", "sps": 4, "pn_length": 15)",
       6.0 + 10 * std::log10(2.0) - 10 * std::log10(4.0)},
      {R"("type": "tone", "snr": -3, "freq": 17, "fs": 1000)", -3.0},
      {R"("type": "noise")", 0.0},
  };
  const std::uint64_t N = 1000000;
  for (const auto& c : cases) {
    const std::string noisy = std::string(R"({"segments": [{"num_samples": 1000, "seed": 7, )") + c.src + "}]}";
    Src s(noisy);
    ASSERT_TRUE(s.scene);
    // Two generators from one source draw the same noise, so b's gen_noise is exactly the noise
    // inside a's total.
    GenPtr a = s.gen(), b = s.gen();
    ASSERT_TRUE(a && b);
    ASSERT_EQ(gen_has_noise(a.get()), 1);
    const float sigma = gen_noise_sigma(a.get());
    // Exact match: the generator's deviation is noise_sigma of the converted SNR.
    EXPECT_EQ(sigma, noise_sigma(c.fs_snr)) << c.src;
    std::vector<cf32_t> total = step(a.get(), N), noise(N);
    gen_noise(b.get(), noise.data(), N);
    double vr = 0, vi = 0;
    for (const auto& x : noise) {
      vr += double(x.re) * x.re;
      vi += double(x.im) * x.im;
    }
    EXPECT_NEAR(vr / N / (double(sigma) * sigma), 1.0, 0.01) << c.src;
    EXPECT_NEAR(vi / N / (double(sigma) * sigma), 1.0, 0.01) << c.src;
    // A noise source has no signal, so its total is the noise alone, with unit power at 0 dB.
    if (std::strstr(c.src, "\"noise\"") != nullptr) {
      EXPECT_NEAR(mean_power(total), 1.0, 0.01);
      continue;
    }
    // The same source without noise gives the signal; the noisy stream is signal
    // plus exactly the noise stream.
    const scene_source_t& src = s.src();
    // An snr of 100 gives a generator with no noise, as gen_has_noise confirms, which provides the
    // signal part. The exact equality below requires total to be the float sum of signal and
    // noise.
    GenPtr clean(gen_create(&src, s.seg().fs, s.seg().num_samples, src.freq, 100.0, src.f_end, 0,
                            SEED_ADVANCE_NONE, 0));
    ASSERT_TRUE(clean);
    EXPECT_EQ(gen_has_noise(clean.get()), 0);
    const auto sig = step(clean.get(), N);
    for (std::uint64_t i = 0; i < N; ++i) {
      ASSERT_EQ(total[i].re, sig[i].re + noise[i].re) << i;
      ASSERT_EQ(total[i].im, sig[i].im + noise[i].im) << i;
    }
    const double snr = 10 * std::log10(mean_power(sig) / mean_power(noise));
    EXPECT_NEAR(snr, c.fs_snr, 0.1) << c.src;
  }
}

TEST(GenNoise, InstanceAndPassSeeding) {
  Src s(R"({"segments": [{"type": "bpsk", "snr": 5, "seed": 5, "num_samples": 100}]})");
  ASSERT_TRUE(s.scene);
  // The deviation is read once from a throwaway generator; the reference streams reuse it so only
  // the seed differs.
  const float sigma = gen_noise_sigma(s.gen().get());
  auto reference = [&](std::uint64_t seed) {
    noise_rng_t r;
    noise_rng_init(&r, seed, sigma);
    std::vector<cf32_t> v(500);
    noise_rng_fill(&r, v.data(), v.size());
    return v;
  };
  // The generator is taken by value and destroyed after its 500 noise samples.
  auto drawn = [&](GenPtr g) {
    std::vector<cf32_t> v(500);
    gen_noise(g.get(), v.data(), v.size());
    return v;
  };
  auto eq = [](const std::vector<cf32_t>& a, const std::vector<cf32_t>& b) {
    return std::memcmp(a.data(), b.data(), a.size() * sizeof(cf32_t)) == 0;
  };
  struct C {
    std::uint64_t instance;
    std::uint32_t offset;
    std::int32_t advance;
    std::uint64_t seed;
  };
  // Instance i XORs the seed with i x 0x9E3779B9 truncated to 32 bits; instance 0 leaves it as is.
  // The offset is added to the seed (5 + 3 = 8) only for the NOISE and ALL advances.
  const C cases[] = {
      {0, 0, SEED_ADVANCE_NONE, 5},
      {1, 0, SEED_ADVANCE_NONE, 5u ^ 0x9E3779B9u},
      {2, 0, SEED_ADVANCE_NONE, 5u ^ static_cast<std::uint32_t>(2ull * 0x9E3779B9u)},
      {0, 3, SEED_ADVANCE_NONE, 5},
      {1, 3, SEED_ADVANCE_NONE, 5u ^ 0x9E3779B9u},
      {0, 3, SEED_ADVANCE_NOISE, 8},
      {1, 3, SEED_ADVANCE_NOISE, 8u ^ 0x9E3779B9u},
      {0, 3, SEED_ADVANCE_ALL, 8},
      {1, 3, SEED_ADVANCE_ALL, 8u ^ 0x9E3779B9u},
  };
  for (const auto& c : cases)
    EXPECT_TRUE(eq(drawn(s.gen(c.instance, c.offset, c.advance)), reference(c.seed)))
        << "instance " << c.instance << " offset " << c.offset << " advance " << c.advance;
  // "all" also moves the PN register; the other modes leave it.
  Src q(R"({"segments": [{"type": "bpsk", "seed": 5, "sps": 1, "num_samples": 100}]})");
  auto sig = [&](std::uint32_t off, std::int32_t adv) {
    GenPtr g = q.gen(0, off, adv);
    return step(g.get(), 64);
  };
  EXPECT_TRUE(eq(sig(3, SEED_ADVANCE_NOISE), sig(0, SEED_ADVANCE_NONE)));
  EXPECT_FALSE(eq(sig(3, SEED_ADVANCE_ALL), sig(0, SEED_ADVANCE_NONE)));
  Src q8(R"({"segments": [{"type": "bpsk", "seed": 8, "sps": 1, "num_samples": 100}]})");
  EXPECT_TRUE(eq(sig(3, SEED_ADVANCE_ALL), step(q8.gen().get(), 64)));
}

TEST(GenNoise, NoNoiseGivesZerosAndSeedZeroIsSeedOneForThePnOnly) {
  Src s(R"({"segments": [{"type": "bpsk", "seed": 0, "num_samples": 100}]})");
  GenPtr g = s.gen();
  ASSERT_TRUE(g);
  // Filled with 3.0 so the check shows gen_noise overwrote every sample with zero and still
  // reported the full count.
  std::vector<cf32_t> v(100, cf32_t{3.0f, 3.0f});
  EXPECT_EQ(gen_noise(g.get(), v.data(), v.size()), v.size());
  for (const auto& x : v) ASSERT_TRUE(x.re == 0.0f && x.im == 0.0f);
  Src one(R"({"segments": [{"type": "bpsk", "seed": 1, "num_samples": 100}]})");
  // g already had gen_noise called on it, yet its signal matches a fresh seed-1 generator from the
  // start.
  const auto a = step(g.get(), 200);
  const auto b = step(one.gen().get(), 200);
  EXPECT_EQ(std::memcmp(a.data(), b.data(), 200 * sizeof(cf32_t)), 0);
}

struct RefuseCase {
  const char* what;
  const char* source;
};

// Each scene parses, but gen_create refuses it and returns null.
TEST(GenCreate, Refusals) {
  const RefuseCase cases[] = {
      {"pn_length 1 without a polynomial", R"("type": "bpsk", "pn_length": 1)"},
      {"pn_length 65", R"("type": "qpsk", "pn_length": 65)"},
      {"pn_length 0 with a polynomial", R"("type": "pn", "pn_length": 0, "pn_poly": 3)"},
      {"continuous DSSS without data code", R"("type": "dsss", "symbol_rate": 1000, "fs": 100000)"},
      {"continuous DSSS under one chip per symbol",
       R"("type": "dsss", "symbol_rate": 1000, "fs": 5000, "sps": 8, "data_code": "110")"},
      {"continuous DSSS with PN data and no register",
       R"("type": "dsss", "symbol_rate": 1000, "fs": 100000, "data_code": "110", "pn_length": 1)"},
      {"DSSS burst without any chips", R"("type": "dsss", "crc": "none")"},
      {"a negative roll-off", R"("type": "bpsk", "pulse": "rrc", "rrc_beta": -0.25, "sps": 4)"},
      {"noise too strong to represent", R"("type": "tone", "snr": -1000)"},
      {"a stage kind without an operation",
       R"("type": "bits", "pattern": "1", "frame": {"fields": [{"lit": "1010"}], "stages": [{"kind": 7, "first_field": 0, "n_fields": 1}]})"},
  };
  for (const auto& c : cases) {
    const std::string json = std::string(R"({"segments": [{"num_samples": 100, )") + c.source + "}]}";
    Src s(json);
    ASSERT_TRUE(s.scene) << c.what;
    EXPECT_FALSE(s.gen()) << c.what;
  }
  // Accepted near the edges: a polynomial makes pn_length 1 valid; continuous DSSS
  // with "data": "none" needs no register.
  for (const char* ok : {R"("type": "pn", "pn_length": 1, "pn_poly": 1)",
                         R"("type": "dsss", "symbol_rate": 1000, "fs": 100000, "data_code": "110",
                            "pn_length": 1, "data": "none")",
                         R"("type": "pn", "pn_length": 64)"}) {
    const std::string json = std::string(R"({"segments": [{"num_samples": 100, )") + ok + "}]}";
    Src s(json);
    ASSERT_TRUE(s.scene) << ok;
    EXPECT_TRUE(s.gen()) << ok;
  }
  // A DSSS burst with frame bits but no data code (the parser refuses it; a record
  // built directly is refused by the generator).
  scene_source_t src;
  source_defaults(&src);
  src.type = SRC_DSSS;
  std::uint8_t bits[2] = {1, 0};
  src.payload.kind = CODE_LITERAL;
  src.payload.len = 2;
  src.payload.bits = bits;
  EXPECT_EQ(gen_create(&src, 1, 100, 0, 100, 0, 0, 0, 0), nullptr);
  EXPECT_EQ(gen_create(nullptr, 1, 100, 0, 100, 0, 0, 0, 0), nullptr);
  // A type value the generator does not accept is refused even with the payload emptied.
  src.type = 9;
  src.payload.len = 0;
  EXPECT_EQ(gen_create(&src, 1, 100, 0, 100, 0, 0, 0, 0), nullptr);
}

// Any split of a request gives the same samples as one call.
TEST(GenStep, AnySplitGivesTheSameSamples) {
  // The pieces include 1, 7, sizes on either side of 2048, and 5000; the 9000 samples run past
  // num_samples.
  const char* sources[] = {
      R"("type": "bpsk", "sps": 3, "pulse": "rrc", "freq": 77, "fs": 1000, "snr": 12)",
      R"("type": "qpsk", "sps": 4, "pulse": "rrc", "rrc_span": 3, "snr": 3)",
      R"("type": "chirp", "freq": -100, "f_end": 300, "fs": 1000, "snr": 20)",
      R"("type": "bits", "modulation": "qpsk", "pattern": "0110100", "sps": 5, "freq": -13, "fs": 100)",
      R"("type": "dsss", "fs": 100000, "symbol_rate": 1300, "sps": 3, "data_code": "1101000")",
      R"("type": "symbols", "symbols": [1, 2, 3, 4, -1, 0.5], "sps": 7, "pulse": "rrc")",
      R"("type": "noise")",
  };
  const std::uint64_t N = 9000;
  for (const char* s : sources) {
    const std::string json = std::string(R"({"segments": [{"num_samples": 5000, )") + s + "}]}";
    Src src(json);
    ASSERT_TRUE(src.scene) << s;
    const auto whole = step(src.gen().get(), N);
    for (std::uint64_t piece : {1ull, 7ull, 2047ull, 2048ull, 2049ull, 5000ull}) {
      GenPtr g = src.gen();
      std::vector<cf32_t> v(N);
      // The last piece is cut to what remains, so the calls add up to exactly N.
      for (std::uint64_t at = 0; at < N; at += piece) gen_step(g.get(), v.data() + at, std::min(piece, N - at));
      ASSERT_EQ(std::memcmp(v.data(), whole.data(), N * sizeof(cf32_t)), 0) << s << " pieces " << piece;
    }
    // The noise alone, too.
    GenPtr a = src.gen(), b = src.gen();
    std::vector<cf32_t> na(N), nb(N);
    gen_noise(a.get(), na.data(), N);
    // The noise stream alone, taken in 1000-sample calls, must match one 9000-sample call.
    for (std::uint64_t at = 0; at < N; at += 1000) gen_noise(b.get(), nb.data() + at, std::min<std::uint64_t>(1000, N - at));
    EXPECT_EQ(std::memcmp(na.data(), nb.data(), N * sizeof(cf32_t)), 0) << s;
  }
}

}  // namespace
