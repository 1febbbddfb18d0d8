// Correlator and detector cores: the known small cases, refusals and blobs that
// Python cannot reach directly (the result cap of detector_push).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "spectral/core/corr_core.h"
#include "spectral/core/detector_core.h"

namespace {

TEST(Corr, ImpulseReferenceDumpsTheIntegratedFrames) {
  const cf32_t ref[4] = {{1, 0}, {0, 0}, {0, 0}, {0, 0}};
  const cf32_t x[4] = {{1, 0}, {1, 0}, {1, 0}, {1, 0}};
  corr_t* c = corr_create(ref, 4, 2, 1, 0);
  ASSERT_NE(c, nullptr);
  cf32_t out[4];
  EXPECT_EQ(corr_execute(c, x, 4, out, 4), 0u);
  EXPECT_EQ(corr_count(c), 1u);
  EXPECT_EQ(corr_execute(c, x, 4, out, 4), 4u);
  for (auto v : out) EXPECT_NEAR(v.re, 2.0f, 1e-5f);
  // A short frame is refused and integrates nothing; a short output gets the first values.
  EXPECT_EQ(corr_execute(c, x, 3, out, 4), 0u);
  EXPECT_EQ(corr_count(c), 0u);
  corr_destroy(c);
}

TEST(Corr, Refusals) {
  const cf32_t ref[4] = {};
  EXPECT_EQ(corr_create(ref, 0, 1, 1, 0), nullptr);
  EXPECT_EQ(corr_create(ref, 4, 0, 1, 0), nullptr);
  EXPECT_EQ(corr_create(ref, 4, 1, 1, 3), nullptr);
  EXPECT_EQ(corr2d_create(ref, 2, 2, 0, 1, 0, 0, -1), nullptr);
  corr_destroy(nullptr);
  corr2d_destroy(nullptr);
}

TEST(Detector, PushStopsAtTheCapAndReportsWhatItTook) {
  std::vector<cf32_t> ref(8, cf32_t{0, 0});
  ref[0] = {1, 0};
  detector_t* d = detector_create(ref.data(), 8, 1, 1, 7, DET_NOISE_MEAN, 0.0f, 1);
  ASSERT_NE(d, nullptr);
  std::vector<cf32_t> x(84, cf32_t{1, 0});
  det_result_t res[16];
  std::uint64_t taken = 0;
  // Empty ring: whole frames are read from the chunk itself, and the call stops
  // taking input at the cap.
  EXPECT_EQ(detector_push(d, x.data(), 80, res, 3, &taken), 3u);
  EXPECT_EQ(taken, 24u);
  EXPECT_EQ(res[0].lag, 0u);
  EXPECT_NEAR(res[0].peak_mag, 1.0f, 1e-5f);
  EXPECT_EQ(detector_push(d, x.data() + 24, 56, res, 16, &taken), 7u);
  EXPECT_EQ(taken, 56u);
  // Samples waiting: the chunk goes into the ring at once; frames left there when
  // the cap is reached are correlated by the next call, even an empty one.
  EXPECT_EQ(detector_push(d, x.data(), 4, res, 16, &taken), 0u);
  EXPECT_EQ(detector_push(d, x.data(), 84, res, 3, &taken), 3u);
  EXPECT_EQ(taken, 84u);
  EXPECT_EQ(detector_push(d, x.data(), 0, res, 16, &taken), 8u);
  EXPECT_EQ(taken, 0u);
  EXPECT_EQ(detector_push(d, x.data(), 0, res, 16, &taken), 0u);
  detector_destroy(d);
}

// The median noise estimate is the upper middle magnitude of the noise range, exactly
// as a comparison select finds it, whatever the values: repeated, zero, tiny, huge or
// not finite.
TEST(Detector, MedianNoiseIsTheUpperMiddleMagnitude) {
  std::uint32_t seed = 5;
  auto noise = [&seed] {
    seed = seed * 1664525u + 1013904223u;
    return static_cast<float>(static_cast<std::int32_t>(seed)) * (1.0f / 2147483648.0f);
  };
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    std::uint64_t n, lo, hi;
    int kind;  // 0 noise, 1 few levels, 2 zeros, 3 huge and tiny, 4 one infinite sample
  };
  for (const Case c : {Case{16, 0, 15, 0}, Case{17, 0, 16, 0}, Case{512, 0, 511, 0},
                       Case{512, 3, 200, 0}, Case{64, 0, 63, 1}, Case{63, 5, 5, 1},
                       Case{32, 0, 31, 2}, Case{40, 0, 39, 3}, Case{24, 2, 20, 4}}) {
    SCOPED_TRACE(testing::Message() << "n=" << c.n << " kind=" << c.kind);
    std::vector<cf32_t> ref(c.n, cf32_t{0.0f, 0.0f}), x(c.n);
    ref[0] = {1.0f, 0.0f};  // the map is the frame itself
    for (std::uint64_t i = 0; i < c.n; ++i) {
      switch (c.kind) {
        case 0: x[i] = {noise(), noise()}; break;
        case 1: x[i] = {static_cast<float>(i % 3), 0.0f}; break;
        case 2: x[i] = {0.0f, 0.0f}; break;
        case 3: x[i] = {noise() * (i % 2 ? 1e30f : 1e-30f), noise()}; break;
        default: x[i] = {i == 7 ? inf : noise(), noise()}; break;
      }
    }
    detector_t* d = detector_create(ref.data(), c.n, 1, c.lo, c.hi, DET_NOISE_MEDIAN, 0.0f, 1);
    ASSERT_NE(d, nullptr);
    det_result_t r;
    ASSERT_EQ(detector_push(d, x.data(), c.n, &r, 1), 1u);
    const cf32_t* map = detector_last_map(d);
    std::vector<float> mag;
    for (std::uint64_t i = c.lo; i <= c.hi; ++i) {
      const double re = map[i].re, im = map[i].im;
      mag.push_back(static_cast<float>(std::sqrt(re * re + im * im)));
    }
    std::nth_element(mag.begin(), mag.begin() + mag.size() / 2, mag.end());
    const float want = mag[mag.size() / 2];
    if (std::isnan(want))
      EXPECT_TRUE(std::isnan(r.noise_est));
    else
      EXPECT_EQ(r.noise_est, want);
    detector_destroy(d);
  }
}

}  // namespace
