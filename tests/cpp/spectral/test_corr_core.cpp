// Correlator and detector cores: the known small cases, refusals and blobs that
// Python cannot reach directly (the result cap of detector_push).
#include <gtest/gtest.h>

#include <cmath>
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

}  // namespace
