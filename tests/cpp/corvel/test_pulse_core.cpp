// Root-raised-cosine design against known taps and its defining properties; the
// direct-form and polyphase pulse shapers against a plainly written convolution,
// against each other and across any split of a run.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <random>
#include <vector>

#include "corvel/core/pulse.h"

namespace {

// Sizes the tap vector with rrc_num_taps and requires rrc_design to fill all of it; for sps 4 and
// span 2 that is 2·4·2+1 = 17 taps.
std::vector<float> design(double beta, std::uint32_t sps, std::uint32_t span) {
  std::vector<float> h(rrc_num_taps(sps, span));
  EXPECT_EQ(rrc_design(beta, sps, span, h.data(), h.size()), h.size());
  return h;
}

// One design and its taps from the first up to the centre; for sps 2 and span 1 that is 3 of 5
// taps.
struct TapCase {
  double beta;
  std::uint32_t sps, span;
  std::vector<double> first_half;  // taps 0 ... sps span; the rest mirror them
};

TEST(RrcDesign, KnownTaps) {
  const TapCase cases[] = {
      {0.35, 2, 1, {-0.060593, 0.434842, 0.783889}},
      {0.25, 4, 2,
       {0.026647, -0.027623, -0.085537, -0.099812, -0.032265, 0.119474, 0.312318, 0.473735,
        0.536593}},
  };
  for (const auto& c : cases) {
    const auto h = design(c.beta, c.sps, c.span);
    // The full response has twice the listed taps less one, because the centre tap is counted
    // once.
    ASSERT_EQ(h.size(), 2 * c.first_half.size() - 1);
    for (std::size_t j = 0; j < c.first_half.size(); ++j) {
      EXPECT_NEAR(h[j], c.first_half[j], 1e-6) << "beta " << c.beta << " tap " << j;
      // Mirror taps must be exactly equal, not merely close.
      EXPECT_EQ(h[j], h[h.size() - 1 - j]) << "beta " << c.beta << " tap " << j;
    }
  }
}

// The formula written out once more in the test, special cases included.
double rrc_ref(double beta, double t) {
  // At t = 0, in symbols, the formula is 0/0, and its limit is 1 + beta(4/pi − 1).
  if (std::fabs(t) < 1e-9) return 1.0 + beta * (4.0 / M_PI - 1.0);
  // Where |t| = 1/(4 beta) the denominator vanishes; beta 0 has no such point, hence the beta > 0
  // guard.
  if (beta > 0 && std::fabs(std::fabs(t) - 1.0 / (4.0 * beta)) < 1e-9)
    return beta / std::sqrt(2.0) *
           ((1 + 2 / M_PI) * std::sin(M_PI / (4 * beta)) + (1 - 2 / M_PI) * std::cos(M_PI / (4 * beta)));
  return (std::sin(M_PI * t * (1 - beta)) + 4 * beta * t * std::cos(M_PI * t * (1 + beta))) /
         (M_PI * t * (1 - 16 * beta * beta * t * t));
}

TEST(RrcDesign, UnitEnergyPeakAtTheCentreAndTheSpecialPoints) {
  struct P {
    double beta;
    std::uint32_t sps, span;
  };
  // With beta 1 and sps 2, the special point t = 0.25 falls between taps, which sit at half-symbol
  // steps, so only the general formula and t = 0 are used there.
  for (const P p : {P{0.25, 4, 2}, P{0.35, 8, 8}, P{0.5, 3, 4}, P{0.0, 4, 3}, P{1.0, 2, 2}}) {
    const auto h = design(p.beta, p.sps, p.span);
    ASSERT_EQ(h.size(), 2ull * p.sps * p.span + 1);
    double e = 0.0, e_ref = 0.0;
    for (std::size_t j = 0; j < h.size(); ++j) {
      e += double(h[j]) * h[j];
      // e_ref is the reference's energy, used below to normalise the reference the way the design
      // normalises its taps.
      e_ref += std::pow(rrc_ref(p.beta, (double(j) - p.sps * p.span) / p.sps), 2);
    }
    EXPECT_NEAR(e, 1.0, 1e-6);
    const std::size_t c = std::size_t(p.sps) * p.span;
    // The largest tap is the centre one, at index sps·span.
    EXPECT_EQ(std::max_element(h.begin(), h.end()) - h.begin(), std::ptrdiff_t(c));
    for (std::size_t j = 0; j < h.size(); ++j)
      EXPECT_NEAR(h[j], rrc_ref(p.beta, (double(j) - c) / p.sps) / std::sqrt(e_ref), 1e-6) << j;
  }
  // beta 0.25, sps 4: t = +-1 symbol is 1/(4 beta), where the general formula divides
  // 0 by 0; the special case gives a finite value.
  const auto h = design(0.25, 4, 2);
  // With c = 8, taps 4 and 12 are c ∓ 4, the taps at t = ∓1 symbol.
  EXPECT_TRUE(std::isfinite(h[4]) && std::isfinite(h[12]));
  EXPECT_NEAR(h[4], -0.032265, 1e-6);
}

TEST(RrcDesign, Refusals) {
  // The buffer is filled with 7 so that a refusal that wrote anything would show at h[0].
  std::vector<float> h(64, 7.0f);
  EXPECT_EQ(rrc_design(0.35, 0, 2, h.data(), h.size()), 0u);
  EXPECT_EQ(rrc_design(0.35, 4, 0, h.data(), h.size()), 0u);
  EXPECT_EQ(rrc_design(0.35, 4, 8, h.data(), h.size()), 0u);  // needs 65
  EXPECT_EQ(rrc_design(NAN, 4, 2, h.data(), h.size()), 0u);
  EXPECT_EQ(rrc_design(INFINITY, 4, 2, h.data(), h.size()), 0u);
  // beta -0.25 would make t = +-1 a 0/0.
  EXPECT_EQ(rrc_design(-0.25, 4, 2, h.data(), h.size()), 0u);
  EXPECT_EQ(rrc_design(0.35, 4, 2, nullptr, 100), 0u);
  // No refusal wrote into the buffer.
  EXPECT_EQ(h[0], 7.0f);
  EXPECT_EQ(rrc_num_taps(4, 8), 65u);
}

std::vector<cf32_t> symbols(std::size_t n, unsigned seed) {
  // Gaussian symbols from a fixed seed make every case repeatable.
  std::mt19937 g(seed);
  std::normal_distribution<float> d;
  std::vector<cf32_t> s(n);
  for (auto& v : s) v = {d(g), d(g)};
  return s;
}

// y[n] = sum_k h[n - k sps] s_k in double.
std::vector<std::complex<double>> convolve(const std::vector<float>& h, const std::vector<cf32_t>& s,
                                           std::uint32_t sps, std::size_t n) {
  std::vector<std::complex<double>> y(n);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t k = 0; k * sps <= i && k < s.size(); ++k) {
      const std::size_t j = i - k * sps;
      if (j < h.size()) y[i] += double(h[j]) * std::complex<double>(s[k].re, s[k].im);
    }
  return y;
}

// Runs a shaper over n outputs in pieces of the given length, feeding the symbols
// that start in each piece.
template <class Run>
std::vector<cf32_t> run_in_pieces(Run run, const std::vector<cf32_t>& s, std::uint32_t sps,
                                  std::size_t n, std::size_t piece) {
  std::vector<cf32_t> y(n);
  std::size_t used = 0;
  for (std::size_t at = 0; at < n; at += piece) {
    const std::size_t m = std::min(piece, n - at);
    // pos is the output's offset within its symbol period, so a piece may start partway through a
    // symbol.
    const std::uint32_t pos = static_cast<std::uint32_t>(at % sps);
    // run returns how many new symbols it consumed, and used advances past them.
    const std::size_t got = run(s.data() + used, pos, y.data() + at, m);
    used += got;
    // After at + m outputs, every symbol starting at or before the last output has been consumed;
    // with sps 4 and 5 outputs, symbols start at outputs 0 and 4, so used is 2.
    EXPECT_EQ(used, (at + m + sps - 1) / sps);
  }
  return y;
}

class Shapers : public ::testing::TestWithParam<std::uint32_t> {};

TEST_P(Shapers, MatchThePlainConvolutionInAnySplit) {
  const std::uint32_t sps = GetParam();
  // sps & (sps − 1) clears the lowest set bit, which leaves 0 only for powers of two.
  const bool pow2 = (sps & (sps - 1)) == 0;
  auto h = design(0.3, sps, 3);
  // The 7 extra outputs make the run end partway through a symbol whenever sps does not divide 7.
  const std::size_t n = 40 * sps + 7;
  // Seeding with sps gives each instantiation its own symbols; n/sps + 1 symbols cover the final
  // partial period.
  const auto s = symbols(n / sps + 1, sps);
  const auto ref = convolve(h, s, sps, n);
  // The pieces are the whole run, single samples, 5 samples, exactly one symbol, and one sample
  // more than two symbols, so the boundaries drift across symbol starts.
  for (std::size_t piece : {n, std::size_t(1), std::size_t(5), std::size_t(sps), std::size_t(2 * sps + 1)}) {
    pulse_fir_t* f = pulse_fir_create(h.data(), h.size(), sps);
    ASSERT_NE(f, nullptr);
    const auto yd = run_in_pieces(
        [&](const cf32_t* sym, std::uint32_t pos, cf32_t* out, std::size_t m) {
          return pulse_fir_run(f, sym, pos, out, m);
        },
        s, sps, n, piece);
    pulse_fir_destroy(f);
    for (std::size_t i = 0; i < n; ++i) {
      ASSERT_NEAR(yd[i].re, ref[i].real(), 2e-6) << "direct, sps " << sps << " sample " << i;
      ASSERT_NEAR(yd[i].im, ref[i].imag(), 2e-6) << "direct, sps " << sps << " sample " << i;
    }
    if (!pow2) {
      // polyphase_create accepts only power-of-two sps and refuses the rest.
      EXPECT_EQ(polyphase_create(h.data(), h.size(), sps), nullptr);
      continue;
    }
    polyphase_t* p = polyphase_create(h.data(), h.size(), sps);
    ASSERT_NE(p, nullptr);
    const auto yp = run_in_pieces(
        [&](const cf32_t* sym, std::uint32_t, cf32_t* out, std::size_t m) {
          return polyphase_run(p, sym, out, m);
        },
        s, sps, n, piece);
    polyphase_destroy(p);
    // The same non-zero terms added in the same order: the same samples.
    for (std::size_t i = 0; i < n; ++i) {
      ASSERT_EQ(yp[i].re, yd[i].re) << "sps " << sps << " sample " << i;
      ASSERT_EQ(yp[i].im, yd[i].im) << "sps " << sps << " sample " << i;
    }
  }
}

// A single unit symbol: the pulse peaks at span sps.
TEST_P(Shapers, FirstSymbolPeaksAtSpanTimesSps) {
  const std::uint32_t sps = GetParam();
  const std::uint32_t span = 4;
  auto h = design(0.35, sps, span);
  // Long enough for the whole pulse of 2·span·sps + 1 taps, plus a few symbols more.
  const std::size_t n = 2 * span * sps + 3 * sps;
  std::vector<cf32_t> s(n / sps + 1, cf32_t{0.0f, 0.0f});
  s[0] = {1.0f, 0.0f};
  std::vector<cf32_t> y(n);
  // Power-of-two rates use the polyphase shaper and the others use the direct form, since
  // polyphase_create refuses those rates.
  if ((sps & (sps - 1)) == 0) {
    polyphase_t* p = polyphase_create(h.data(), h.size(), sps);
    polyphase_run(p, s.data(), y.data(), n);
    polyphase_destroy(p);
  } else {
    pulse_fir_t* f = pulse_fir_create(h.data(), h.size(), sps);
    pulse_fir_run(f, s.data(), 0, y.data(), n);
    pulse_fir_destroy(f);
  }
  std::size_t peak = 0;
  for (std::size_t i = 0; i < n; ++i)
    if (std::fabs(y[i].re) > std::fabs(y[peak].re)) peak = i;
  EXPECT_EQ(peak, std::size_t(span) * sps);
  // Output 0 sees only symbol 0 times the first tap, so it equals h[0] exactly.
  EXPECT_EQ(y[0].re, h[0]);
}

// Rates 1, 2, 4, 8 and 16 exercise both shapers; 3 and 5 exercise only the direct form.
INSTANTIATE_TEST_SUITE_P(Sps, Shapers, ::testing::Values(1u, 2u, 3u, 4u, 5u, 8u, 16u));

TEST(Shapers, CreationRefusals) {
  const float h[3] = {1, 2, 3};
  // Null taps, zero taps and zero sps are each refused.
  EXPECT_EQ(pulse_fir_create(nullptr, 3, 2), nullptr);
  EXPECT_EQ(pulse_fir_create(h, 0, 2), nullptr);
  EXPECT_EQ(pulse_fir_create(h, 3, 0), nullptr);
  EXPECT_EQ(polyphase_create(h, 3, 0), nullptr);
  // 6 is not a power of two.
  EXPECT_EQ(polyphase_create(h, 3, 6), nullptr);
  EXPECT_EQ(polyphase_create(nullptr, 3, 2), nullptr);
}

}  // namespace
