// Kaiser length and beta formulas, including the arguments Python never passes.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "filter/core/lowpass.h"

namespace {

TEST(KaiserNumTaps, KnownLengths) {
  EXPECT_EQ(kaiser_num_taps(1, 60.0, 0.2, 0.3), 38u);  // t = 37.2: 37, + 1
  // Each expected length is exact; a change in rounding (truncate, then add one) moves these by
  // one.
  EXPECT_EQ(kaiser_num_taps(1, 80.0, 0.1, 0.15), 102u);
  // An up-sampling factor L scales t and divides the odd length: t = 580.5 here,
  // 581 / 4 + 1.
  EXPECT_EQ(kaiser_num_taps(4, 60.0, 0.05, 0.075), 146u);
}

// Each invalid input yields 0 rather than a length: a non-positive factor, a NaN or infinite
// attenuation, a zero width, a t too large for 64 bits, or a negative t.
TEST(KaiserNumTaps, NoUsableLength) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_EQ(kaiser_num_taps(0, 60.0, 0.2, 0.3), 0u);
  EXPECT_EQ(kaiser_num_taps(-3, 60.0, 0.2, 0.3), 0u);
  EXPECT_EQ(kaiser_num_taps(1, nan, 0.2, 0.3), 0u);
  EXPECT_EQ(kaiser_num_taps(1, 60.0, 0.2, 0.2), 0u);   // zero width: t infinite
  EXPECT_EQ(kaiser_num_taps(1, inf, 0.2, 0.3), 0u);
  EXPECT_EQ(kaiser_num_taps(1, 1e300, 0.2, 0.3), 0u);  // beyond 2^63
  EXPECT_EQ(kaiser_num_taps(1, -100.0, 0.2, 0.3), 0u); // negative t
}

TEST(KaiserBetaFir, ThreeRegions) {
  // 60 dB lies above 50, where beta is 0.1102 * (60 - 8.7) = 5.65326; 50 dB uses the middle
  // formula with A - 21 = 29, and 21 dB, anything below it, or NaN gives 0.
  EXPECT_NEAR(kaiser_beta_fir(60.0), 5.65326, 1e-5);
  EXPECT_NEAR(kaiser_beta_fir(50.0), 0.5842 * std::pow(29.0, 0.4) + 0.07886 * 29.0, 1e-12);
  EXPECT_EQ(kaiser_beta_fir(21.0), 0.0);
  EXPECT_EQ(kaiser_beta_fir(20.0), 0.0);
  EXPECT_EQ(kaiser_beta_fir(std::numeric_limits<double>::quiet_NaN()), 0.0);
}

TEST(LowpassCheck, CodesInOrder) {
  std::uint64_t n = 7;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Checks run in a fixed order and the first failure is returned. A failure also writes 0 to the
  // length output, which is why n, preset to 7, reads 0.
  EXPECT_EQ(lowpass_check(nan, -1.0, 0.0, &n), LOWPASS_NOT_FINITE);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(lowpass_check(0.0, -1.0, 0.0, &n), LOWPASS_FPASS);
  EXPECT_EQ(lowpass_check(0.5, 0.5, 0.0, &n), LOWPASS_FSTOP);
  EXPECT_EQ(lowpass_check(0.5, 0.6, 8.0, &n), LOWPASS_ATTEN);
  // A width of 1e-7 passes the other checks but needs too many taps.
  EXPECT_EQ(lowpass_check(0.5, 0.5000001, 60.0, &n), LOWPASS_TOO_LONG);
  EXPECT_EQ(lowpass_check(0.4, 0.6, 60.0, &n), LOWPASS_OK);
  // Only success stores the computed length, 39 for these edges.
  EXPECT_EQ(n, 39u);
}

}  // namespace
