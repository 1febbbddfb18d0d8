// The loop's two fast approximations against the exact functions, and the
// probe table of the telemetry context as producers see it.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "agc/core/agc.h"
#include "zr_tlm/zr_tlm_core.h"

// Samples from −300 to 300 dB in steps of 0.0137, so most points fall between round decibel
// values, and keeps the worst relative error against the exact power.
TEST(FastDbToGain, WithinEightTenThousandthsRelative) {
  double worst = 0.0;
  for (double d = -300.0; d <= 300.0; d += 0.0137) {
    const double exact = std::pow(10.0, d / 20.0);
    worst = std::fmax(worst, std::fabs(agc_fast_db_to_gain(d) / exact - 1.0));
  }
  EXPECT_LT(worst, 8e-4);
  EXPECT_GT(worst, 1e-4);  // a degree-4 polynomial, not the library function
}

TEST(FastDbToGain, ExactAtZeroAndSaturatesOutside) {
  EXPECT_EQ(agc_fast_db_to_gain(0.0), 1.0);
  // Inputs above 6160 dB are expected to clamp to the 6160 dB value. Positive infinity must still
  // yield a finite gain.
  EXPECT_EQ(agc_fast_db_to_gain(1e6), agc_fast_db_to_gain(6160.0));
  EXPECT_TRUE(std::isfinite(agc_fast_db_to_gain(std::numeric_limits<double>::infinity())));
  // Very negative inputs and NaN both give exactly 0, not a tiny or undefined gain.
  EXPECT_EQ(agc_fast_db_to_gain(-1e6), 0.0);
  EXPECT_EQ(agc_fast_db_to_gain(std::numeric_limits<double>::quiet_NaN()), 0.0);
  // The exact gain at 120 dB is 1e6. The fast result, 999451.5, is about 5.5e-4 low, inside the
  // 8e-4 bound.
  EXPECT_EQ(static_cast<float>(agc_fast_db_to_gain(120.0)), 999451.5f);
}

TEST(FastPowerDb, WithinEightThousandthsOfADecibel) {
  double worst = 0.0;
  // Steps by a factor of 1.0123 from 1e-30 to 1e77 and measures absolute error in decibels, not
  // relative error.
  for (double v = 1e-30; v < 1e77; v *= 1.0123) {
    worst = std::fmax(worst, std::fabs(agc_fast_power_db(v) - 10.0 * std::log10(v)));
  }
  EXPECT_LT(worst, 0.008);
  EXPECT_GT(worst, 0.001);
  // At exact powers of two the result must match 10·log10(2)·e to 1e-12.
  for (int e : {-99, -1, 0, 1, 255}) EXPECT_NEAR(agc_fast_power_db(std::ldexp(1.0, e)), 3.010299956639812 * e, 1e-12);
}

TEST(ProbeRegister, RefusesBadArgumentsAndFillsSixtyFourEntries) {
  std::vector<zr_tlm_t> ctx(1);
  // The context is zeroed so it starts with no probes and no ring.
  std::memset(ctx.data(), 0, sizeof(zr_tlm_t));
  EXPECT_EQ(zr_tlm_probe_register(nullptr, "a", 1), -4);
  EXPECT_EQ(zr_tlm_probe_register(ctx.data(), nullptr, 1), -4);
  EXPECT_EQ(zr_tlm_probe_register(ctx.data(), "a", 0), -4);
  // A 32-character name is refused and a 31-character one accepted, so names must be shorter than
  // 32.
  EXPECT_EQ(zr_tlm_probe_register(ctx.data(), std::string(32, 'x').c_str(), 1), -4);
  EXPECT_EQ(zr_tlm_probe_register(ctx.data(), std::string(31, 'x').c_str(), 1), 0);
  for (int i = 1; i < 64; ++i)
    EXPECT_EQ(zr_tlm_probe_register(ctx.data(), ("p" + std::to_string(i)).c_str(), 2), i);
  EXPECT_EQ(zr_tlm_probe_register(ctx.data(), "one more", 1), -4);
  // Re-registering an existing name returns its old index and takes the new decimation. The
  // counter is then expected to be one less than that decimation.
  EXPECT_EQ(zr_tlm_probe_register(ctx.data(), "p7", 5), 7);  // existing names still re-register
  EXPECT_EQ(ctx[0].probes[7].decim, 5u);
  EXPECT_EQ(ctx[0].probes[7].counter, 4u);
  EXPECT_EQ(ctx[0].probe_count, 64u);
}

TEST(Emit, WithoutRingOrContextDoesNothing) {
  std::vector<zr_tlm_t> ctx(1);
  std::memset(ctx.data(), 0, sizeof(zr_tlm_t));
  ASSERT_EQ(zr_tlm_probe_register(ctx.data(), "g", 1), 0);
  zr_tlm_emit(nullptr, 0, 1.0);
  zr_tlm_emit(ctx.data(), 0, 1.0);   // no ring
  // Index 64 is one past the last of the 64 slots.
  zr_tlm_emit(ctx.data(), 64, 1.0);  // no such probe
  EXPECT_EQ(ctx[0].probes[0].emitted, 0u);
}
