// Every kernel build the processor can run, against a plainly written sum in double.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdint>
#include <random>
#include <vector>

#include "filter/core/fir.h"

namespace {

using cd = std::complex<double>;

// Both parts of each sample come from a standard normal generator seeded explicitly, so every run
// sees the same taps (seed 11) and the same input (seed 5).
std::vector<cf32_t> noise(std::size_t n, unsigned seed) {
  std::mt19937 g(seed);
  std::normal_distribution<float> d;
  std::vector<cf32_t> x(n);
  for (auto& v : x) v = {d(g), d(g)};
  return x;
}

// y[i] = sum_k h[k] x[i - k] in double, and the bound sum_k |h[k]| |x[i - k]| for
// the rounding tolerance.
void reference(const std::vector<cd>& h, const std::vector<cf32_t>& x, std::vector<cd>& y,
               std::vector<double>& mag) {
  // Both outputs are cleared first, and the inner loop stops at k <= i, so the sum treats input
  // before sample 0 as zero; the filter under test must therefore start from an all-zero history.
  y.assign(x.size(), 0.0);
  mag.assign(x.size(), 0.0);
  for (std::size_t i = 0; i < x.size(); ++i)
    for (std::size_t k = 0; k < h.size() && k <= i; ++k) {
      const cd v(x[i - k].re, x[i - k].im);
      y[i] += h[k] * v;
      // The bound is the sum of term magnitudes rather than |y[i]|, because cancellation can make
      // y[i] tiny while the float rounding error still scales with the terms added.
      mag[i] += std::abs(h[k]) * std::abs(v);
    }
}

// One parameterised run: the kernel build index passed to fir_select_isa, the tap count, and
// whether the taps go through the real-tap constructor.
struct Case {
  int isa;
  std::uint64_t taps;
  bool real;
};

class FirKernel : public ::testing::TestWithParam<Case> {};

TEST_P(FirKernel, StreamedBlocksMatchThePlainSum) {
  const Case c = GetParam();
  std::vector<cf32_t> ht = noise(c.taps, 11);
  std::vector<float> hr(c.taps);
  std::vector<cd> h(c.taps);
  for (std::uint64_t k = 0; k < c.taps; ++k) {
    hr[k] = ht[k].re;
    // In the real case only the real parts reach the filter, so the reference uses those same
    // values with a zero imaginary part.
    h[k] = c.real ? cd(hr[k], 0.0) : cd(ht[k].re, ht[k].im);
  }
  fir_t* f = c.real ? fir_create_real(hr.data(), c.taps) : fir_create(ht.data(), c.taps);
  ASSERT_NE(f, nullptr);
  // A nonzero return means this build cannot run here, so the filter is destroyed before skipping,
  // because GTEST_SKIP leaves the test body at once.
  if (fir_select_isa(f, c.isa) != 0) {
    fir_destroy(f);
    GTEST_SKIP() << "this processor cannot run kernel build " << c.isa;
  }
  const std::vector<cf32_t> x = noise(9000, 5);
  std::vector<cf32_t> y(x.size());
  // Blocks below, at and above the register blocks (16, 24, 32, 64) and the
  // internal pass length.
  const std::uint64_t sizes[] = {1, 3, 15, 16, 17, 23, 24, 25, 63, 64, 65, 200, 4096, 4100};
  // The block sizes are cycled and the last block is cut to what remains. The first cycle uses
  // 8712 samples; the second uses 1 through 64 (251 more), then 65 is cut to 37, ending exactly at
  // 9000. Each call must return its full length, and filter state must carry across calls.
  std::uint64_t done = 0;
  for (std::size_t b = 0; done < x.size(); ++b) {
    std::uint64_t k = sizes[b % (sizeof sizes / sizeof sizes[0])];
    if (k > x.size() - done) k = x.size() - done;
    ASSERT_EQ(fir_execute(f, x.data() + done, k, y.data() + done), k);
    done += k;
  }
  std::vector<cd> ref;
  std::vector<double> mag;
  reference(h, x, ref, mag);
  // For 64 taps this is 4e-7 * 8 * 8 = 2.56e-5 of the magnitude bound; the 1e-30 lets an all-zero
  // bound still accept an exact zero error.
  const double tol = 4e-7 * std::sqrt(static_cast<double>(c.taps)) * 8;
  for (std::size_t i = 0; i < x.size(); ++i) {
    const double err = std::abs(cd(y[i].re, y[i].im) - ref[i]);
    ASSERT_LE(err, tol * mag[i] + 1e-30) << "sample " << i << " kernel " << fir_isa_name(f);
  }
  fir_destroy(f);
}

std::vector<Case> cases() {
  // That is 3 builds by 7 lengths by 2 tap kinds, 42 cases; build indices 0 to 2 are accepted,
  // since 3 and -1 are refused below.
  std::vector<Case> v;
  for (int isa : {FIR_ISA_DEFAULT, FIR_ISA_AVX2, FIR_ISA_AVX512})
    for (std::uint64_t n : {1u, 2u, 7u, 16u, 31u, 64u, 129u})
      for (bool real : {true, false}) v.push_back({isa, n, real});
  return v;
}

INSTANTIATE_TEST_SUITE_P(AllBuilds, FirKernel, ::testing::ValuesIn(cases()));

TEST(FirCore, UnknownKernelBuildIsRefused) {
  const float h[2] = {1.0f, 2.0f};
  fir_t* f = fir_create_real(h, 2);
  const char* before = fir_isa_name(f);
  // A refused selection returns -1 and must leave the active kernel, and so its name, unchanged.
  EXPECT_EQ(fir_select_isa(f, 3), -1);
  EXPECT_EQ(fir_select_isa(f, -1), -1);
  EXPECT_STREQ(fir_isa_name(f), before);
  fir_destroy(f);
}

TEST(FirCore, CreateRefusesNoTapsAndNullPointers) {
  const float h[1] = {1.0f};
  const cf32_t hc[1] = {{1.0f, 0.0f}};
  EXPECT_EQ(fir_create_real(h, 0), nullptr);
  EXPECT_EQ(fir_create(hc, 0), nullptr);
  EXPECT_EQ(fir_create_real(nullptr, 1), nullptr);
  EXPECT_EQ(fir_create(nullptr, 1), nullptr);
  // A blob of 8 + 8 n bytes must fit its 32-bit size field.
  EXPECT_EQ(fir_create_real(h, (UINT32_MAX - 8) / 8 + 1), nullptr);
  // The length checked above is 536870911 taps, and 8 + 8 * 536870911 = 2^32, one past UINT32_MAX.
  // Destroying null must simply return.
  fir_destroy(nullptr);
}

TEST(FirCore, ComplexWorkBufferGrowsToTheLargestBlockUpToOnePass) {
  const cf32_t h[5] = {{1, 0}, {2, 1}, {3, 0}, {4, -1}, {5, 0}};
  fir_t* f = fir_create(h, 5);
  const std::uint64_t at_create = fir_scratch_capacity(f);
  std::vector<cf32_t> x(100000), y(100000);
  // The input is all zeros because only the work buffer's capacity is observed here, not the
  // output values.
  fir_execute(f, x.data(), 100, y.data());
  const std::uint64_t after_100 = fir_scratch_capacity(f);
  EXPECT_GT(after_100, at_create);
  // A smaller block reuses the existing buffer, so the capacity never shrinks.
  fir_execute(f, x.data(), 10, y.data());
  EXPECT_EQ(fir_scratch_capacity(f), after_100);
  fir_execute(f, x.data(), 100000, y.data());
  const std::uint64_t big = fir_scratch_capacity(f);
  // A buffer sized to the whole 100000-sample block would be far above this bound; repeating the
  // same large block must not grow it further.
  EXPECT_LT(big, 5000u + 4 + 64);  // one pass of at most 4096 samples, not the whole block
  fir_execute(f, x.data(), 100000, y.data());
  EXPECT_EQ(fir_scratch_capacity(f), big);
  // An empty block and a null input both do nothing and report zero samples.
  EXPECT_EQ(fir_execute(f, x.data(), 0, y.data()), 0u);
  EXPECT_EQ(fir_execute(f, nullptr, 4, y.data()), 0u);
  fir_destroy(f);
}

TEST(FirCore, RealWorkBufferIsFixedAtCreation) {
  std::vector<float> h(300, 0.5f);
  fir_t* f = fir_create_real(h.data(), h.size());
  const std::uint64_t at_create = fir_scratch_capacity(f);
  // For 300 taps the bound is 729 elements, and the same capacity must hold for blocks shorter
  // than, equal to and far longer than the tap count.
  EXPECT_LT(at_create, 2 * 300u + 2 * 64 + 1);
  std::vector<cf32_t> x(100000), y(100000);
  for (std::uint64_t k : {1u, 299u, 300u, 5000u, 100000u}) {
    EXPECT_EQ(fir_execute(f, x.data(), k, y.data()), k);
    EXPECT_EQ(fir_scratch_capacity(f), at_create);
  }
  fir_destroy(f);
}

}  // namespace
