// Carrier acquisition core: design values, the default template, acquisitions of
// BPSK with a residual carrier, chunking, limits and state blobs.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <numbers>
#include <vector>

#include "acquire/core/carrier_acq_core.h"
#include "common/core/state_header.h"

namespace {

struct AcqDeleter {
  void operator()(carrier_acq_t* a) const { carrier_acq_destroy(a); }
};
using Acq = std::unique_ptr<carrier_acq_t, AcqDeleter>;

struct Params {
  double fs = 8000.0, rs = 1000.0, res = 0.0;
  std::uint64_t pad = 4;
  std::uint32_t window = 0;
  float beta = 0.0f;
  const float* tmpl = nullptr;
  std::uint64_t tmpl_len = 0;
  double pfa = 1e-3, pd = 0.9, snr = 2.0;
  bool sequential = true;
  std::uint64_t max_blocks = 100000;
};

Acq make(const Params& p) {
  return Acq(carrier_acq_create(p.fs, p.rs, p.res, p.pad, p.window, p.beta, p.tmpl, p.tmpl_len,
                                p.pfa, p.pd, p.snr, p.sequential, p.max_blocks));
}

// BPSK at 8 samples per symbol with rectangular pulses, unit amplitude, on a residual
// carrier of f Hz at 8000 Hz; the symbols from a fixed linear congruential sequence.
std::vector<cf32_t> bpsk(std::size_t n, double f, std::uint32_t seed) {
  std::vector<cf32_t> x(n);
  float sym = 1.0f;
  for (std::size_t i = 0; i < n; ++i) {
    if (i % 8 == 0) {
      seed = seed * 1664525u + 1013904223u;
      sym = (seed >> 31) ? 1.0f : -1.0f;
    }
    const double ph = 2.0 * std::numbers::pi * f * static_cast<double>(i) / 8000.0;
    x[i] = {sym * static_cast<float>(std::cos(ph)), sym * static_cast<float>(std::sin(ph))};
  }
  return x;
}

std::vector<std::uint8_t> state(const carrier_acq_t* a) {
  std::vector<std::uint8_t> b(carrier_acq_state_size(a));
  carrier_acq_get_state(a, b.data());
  return b;
}

TEST(CarrierAcq, SizesAndDesign) {
  Acq a = make({});
  ASSERT_TRUE(a);
  EXPECT_EQ(carrier_acq_n_fft(a.get()), 80u);
  EXPECT_EQ(carrier_acq_nfft(a.get()), 512u);
  EXPECT_EQ(carrier_acq_dwell_target(a.get()), 1u);
  EXPECT_EQ(carrier_acq_max_n_blocks(a.get()), 100000u);
  Params p;
  p.snr = 0.1;
  Acq low = make(p);
  ASSERT_TRUE(low);
  EXPECT_EQ(carrier_acq_dwell_target(low.get()), 48u);
  // Unreachable designs wait the whole cap.
  p.snr = 0.0;
  Acq none = make(p);
  ASSERT_TRUE(none);
  EXPECT_EQ(carrier_acq_dwell_target(none.get()), 100000u);
  // Coarser than half the sample rate: two-sample blocks, which a two-point Hann
  // window (all zeros) cannot weigh, but a Kaiser window can.
  p = {};
  p.res = 5000.0;
  EXPECT_FALSE(make(p));
  p.window = 1;
  Acq two = make(p);
  ASSERT_TRUE(two);
  EXPECT_EQ(carrier_acq_n_fft(two.get()), 2u);
  EXPECT_EQ(carrier_acq_nfft(two.get()), 8u);
  p.res = 3000.0;  // 8000/3000 rounds to 3, the smallest block kept as it is
  Acq three = make(p);
  ASSERT_TRUE(three);
  EXPECT_EQ(carrier_acq_n_fft(three.get()), 3u);
  p = {};
  p.max_blocks = 0;
  Acq one = make(p);
  ASSERT_TRUE(one);
  EXPECT_EQ(carrier_acq_max_n_blocks(one.get()), 1u);
  // The blob size: 72 + PSD blob (40 + 8 nfft) + detector blob + the carry.
  const std::uint64_t psd_blob = 40 + 8 * 512;
  EXPECT_GT(carrier_acq_state_size(a.get()), 72 + psd_blob + 8 * 80);
}

TEST(CarrierAcq, DefaultTemplateAndRatioThreshold) {
  Acq a = make({});
  EXPECT_NEAR(carrier_acq_tmpl_sum(a.get()), 62.3839, 5e-5);
  EXPECT_NEAR(carrier_acq_tmpl_sumsq(a.get()), 42.6642, 5e-5);
  EXPECT_NEAR(carrier_acq_ratio_threshold(a.get(), 1), 4.0745, 5e-5);
  EXPECT_NEAR(carrier_acq_ratio_threshold(a.get(), 4), 2.5372, 5e-5);
  EXPECT_NEAR(carrier_acq_ratio_threshold(a.get(), 100), 1.3074, 5e-5);
  // sinc^2 of pi f / symbol rate at the bin frequencies: 1 at DC, 0 at the symbol rate.
  std::vector<float> t(512);
  ASSERT_EQ(carrier_acq_template(a.get(), t.data(), t.size()), 512u);
  EXPECT_EQ(t[256], 1.0f);
  EXPECT_NEAR(t[256 + 64], 0.0f, 1e-7);  // 64 bins of 15.625 Hz = 1000 Hz
  EXPECT_EQ(t[256 + 10], t[256 - 10]);
  const double th = std::numbers::pi * 10 * 15.625 / 1000.0;
  EXPECT_NEAR(t[266], std::pow(std::sin(th) / th, 2), 1e-7);
  EXPECT_FALSE(carrier_acq_template_given(a.get()));
}

TEST(CarrierAcq, Refusals) {
  std::vector<float> good(512, 1.0f), short_t(511, 1.0f), zero(512, 0.0f), nan_t(512, 1.0f);
  nan_t[7] = NAN;
  const std::vector<std::pair<const char*, Params>> cases = [&] {
    std::vector<std::pair<const char*, Params>> v;
    auto add = [&](const char* w, auto f) {
      Params p;
      f(p);
      v.push_back({w, p});
    };
    add("negative snr", [](Params& p) { p.snr = -0.1; });
    add("nan snr", [](Params& p) { p.snr = NAN; });
    add("pd 1", [](Params& p) { p.pd = 1.0; });
    add("pd 0", [](Params& p) { p.pd = 0.0; });
    add("pd nan", [](Params& p) { p.pd = NAN; });
    add("pfa 1", [](Params& p) { p.pfa = 1.0; });
    add("pfa 0", [](Params& p) { p.pfa = 0.0; });
    add("pfa nan", [](Params& p) { p.pfa = NAN; });
    add("fs 0", [](Params& p) { p.fs = 0.0; });
    add("fs inf", [](Params& p) { p.fs = INFINITY; });
    add("rs negative", [](Params& p) { p.rs = -1000.0; });
    add("rs nan", [](Params& p) { p.rs = NAN; });
    add("zero pad", [](Params& p) { p.pad = 0; });
    add("window 3", [](Params& p) { p.window = 3; });
    add("huge block", [](Params& p) { p.res = 1e-300; });
    add("huge spectrum", [](Params& p) { p.pad = std::uint64_t{1} << 21; });
    add("wrapped zero pad", [](Params& p) { p.pad = ~std::uint64_t{0}; });
    return v;
  }();
  for (const auto& [what, p] : cases) {
    SCOPED_TRACE(what);
    EXPECT_FALSE(make(p));
  }
  Params p;
  p.tmpl = short_t.data();
  p.tmpl_len = short_t.size();
  EXPECT_FALSE(make(p)) << "template of the wrong length";
  p.tmpl = zero.data();
  p.tmpl_len = zero.size();
  EXPECT_FALSE(make(p)) << "template summing to zero";
  p.tmpl = nan_t.data();
  EXPECT_FALSE(make(p)) << "template holding NaN";
  p.tmpl = good.data();
  p.tmpl_len = good.size();
  Acq a = make(p);
  ASSERT_TRUE(a);
  EXPECT_TRUE(carrier_acq_template_given(a.get()));
  EXPECT_EQ(carrier_acq_tmpl_sum(a.get()), 512.0);
  // A template length of 0 is no template.
  p.tmpl_len = 0;
  Acq dflt = make(p);
  ASSERT_TRUE(dflt);
  EXPECT_FALSE(carrier_acq_template_given(dflt.get()));
}

// The reference acquisitions: +123 Hz peaks at lag 8, -250 Hz at lag 496.
TEST(CarrierAcq, AcquiresBpskResidualCarrier) {
  struct Case {
    double f;
    std::uint64_t lag;
  };
  for (const Case c : {Case{123.0, 8}, Case{-250.0, 496}}) {
    SCOPED_TRACE(c.f);
    Acq a = make({});
    const auto x = bpsk(32000, c.f, 7);
    carrier_acq_steps(a.get(), x.data(), x.size());
    ASSERT_TRUE(carrier_acq_ready(a.get()));
    EXPECT_EQ(carrier_acq_peak_lag(a.get()), c.lag);
    EXPECT_NEAR(carrier_acq_residual_hz(a.get()), c.f, 0.5 * 15.625);
    // Nothing folded after the detection.
    const std::uint64_t blocks = carrier_acq_n_blocks(a.get());
    carrier_acq_steps(a.get(), x.data(), x.size());
    EXPECT_EQ(carrier_acq_n_blocks(a.get()), blocks);
  }
}

TEST(CarrierAcq, AnyChunkingGivesTheSameResult) {
  const auto x = bpsk(6000, 700.0, 3);
  for (double snr : {2.0, 0.1}) {
    Params p;
    p.snr = snr;
    p.sequential = snr > 1.0;
    Acq whole = make(p);
    carrier_acq_steps(whole.get(), x.data(), x.size());
    for (std::size_t step : {1u, 7u, 79u, 80u, 81u, 333u}) {
      SCOPED_TRACE(step);
      Acq a = make(p);
      for (std::size_t i = 0; i < x.size(); i += step)
        carrier_acq_steps(a.get(), x.data() + i, std::min(step, x.size() - i));
      EXPECT_EQ(carrier_acq_ready(a.get()), carrier_acq_ready(whole.get()));
      EXPECT_EQ(carrier_acq_n_blocks(a.get()), carrier_acq_n_blocks(whole.get()));
      EXPECT_EQ(carrier_acq_residual_hz(a.get()), carrier_acq_residual_hz(whole.get()));
    }
  }
}

TEST(CarrierAcq, LimitsStopTheSearch) {
  // Noise-free zeros never detect: the sequential search stops at its cap.
  std::vector<cf32_t> zeros(80 * 10 + 5, cf32_t{0.0f, 0.0f});
  Params p;
  p.max_blocks = 4;
  Acq a = make(p);
  carrier_acq_steps(a.get(), zeros.data(), zeros.size());
  EXPECT_EQ(carrier_acq_n_blocks(a.get()), 4u);
  EXPECT_FALSE(carrier_acq_ready(a.get()));
  EXPECT_EQ(carrier_acq_carry_len(a.get()), 0u);  // leftovers dropped at the limit
  // Non-sequential: folds exactly dwell_target blocks, tests once, ignores the rest.
  p = {};
  p.sequential = false;
  p.snr = 0.1;
  Acq b = make(p);
  const auto x = bpsk(80 * 60, 300.0, 5);
  carrier_acq_steps(b.get(), x.data(), 80 * 47 + 10);
  EXPECT_FALSE(carrier_acq_ready(b.get()));
  EXPECT_EQ(carrier_acq_n_blocks(b.get()), 47u);
  EXPECT_EQ(carrier_acq_carry_len(b.get()), 10u);
  carrier_acq_steps(b.get(), x.data() + 80 * 47 + 10, x.size() - (80 * 47 + 10));
  EXPECT_EQ(carrier_acq_n_blocks(b.get()), 48u);
  EXPECT_TRUE(carrier_acq_ready(b.get()));
  EXPECT_NEAR(carrier_acq_residual_hz(b.get()), 300.0, 0.5 * 15.625);
}

TEST(CarrierAcq, ResetAndStateBlob) {
  Params p;
  p.max_blocks = 50;
  Acq a = make(p);
  std::vector<cf32_t> zeros(80 * 3 + 17, cf32_t{0.0f, 0.0f});
  carrier_acq_steps(a.get(), zeros.data(), zeros.size());
  const auto mid = state(a.get());
  ASSERT_EQ(kv::get_u32(mid.data() + 8), mid.size());
  EXPECT_EQ(std::memcmp(mid.data(), "CAQR", 4), 0);
  EXPECT_EQ(kv::get_u64(mid.data() + 40), 3u);
  EXPECT_EQ(kv::get_u64(mid.data() + 64), 17u);
  EXPECT_EQ(std::memcmp(mid.data() + 72, "PSD ", 4), 0);

  // A twin resumed from the blob follows the original exactly.
  Acq twin = make(p);
  ASSERT_EQ(carrier_acq_set_state(twin.get(), mid.data()), 0);
  const auto x = bpsk(4000, -900.0, 9);
  carrier_acq_steps(a.get(), x.data(), x.size());
  carrier_acq_steps(twin.get(), x.data(), x.size());
  ASSERT_TRUE(carrier_acq_ready(a.get()));
  EXPECT_EQ(state(a.get()), state(twin.get()));

  carrier_acq_reset(a.get());
  EXPECT_EQ(carrier_acq_n_blocks(a.get()), 0u);
  EXPECT_FALSE(carrier_acq_ready(a.get()));
  EXPECT_EQ(carrier_acq_residual_hz(a.get()), 0.0);
  EXPECT_EQ(carrier_acq_carry_len(a.get()), 0u);
  ASSERT_EQ(carrier_acq_set_state(a.get(), mid.data()), 0);
  EXPECT_EQ(state(a.get()), mid);
}

TEST(CarrierAcq, RefusedBlobsChangeNothing) {
  Params p;
  p.max_blocks = 50;
  Acq a = make(p);
  std::vector<cf32_t> zeros(80 * 2 + 3, cf32_t{0.0f, 0.0f});
  carrier_acq_steps(a.get(), zeros.data(), zeros.size());
  const auto before = state(a.get());
  Acq other = make(p);
  // Zeros never detect, so the other search is still collecting, with a carry.
  std::vector<cf32_t> more(80 * 5 + 11, cf32_t{0.0f, 0.0f});
  std::vector<std::uint8_t> good;
  const std::size_t psd_at = 72, psd_len = 40 + 8 * 512, det_at = psd_at + psd_len;
  auto refused = [&](const char* what, auto edit) {
    SCOPED_TRACE(what);
    auto b = good;
    edit(b);
    EXPECT_EQ(carrier_acq_set_state(a.get(), b.data()), -4);
    EXPECT_EQ(state(a.get()), before);
  };
  carrier_acq_steps(other.get(), more.data(), more.size());
  good = state(other.get());
  ASSERT_EQ(kv::get_u64(good.data() + 40), 5u);
  refused("tag", [](auto& b) { b[0] = 'X'; });
  refused("nfft", [](auto& b) { kv::put_u64(b.data() + 16, 256); });
  refused("dwell_target", [](auto& b) { kv::put_u64(b.data() + 24, 2); });
  refused("max_n_blocks", [](auto& b) { kv::put_u64(b.data() + 32, 51); });
  refused("carry_len", [](auto& b) { kv::put_u64(b.data() + 64, 81); });
  refused("n_blocks past the limit", [](auto& b) { kv::put_u64(b.data() + 40, 51); });
  refused("psd blob", [&](auto& b) { b[psd_at] = 'X'; });
  // The detector blob is checked after the PSD blob was taken: still nothing changes.
  refused("detector blob", [&](auto& b) { b[det_at] = 'X'; });
  // A blob holding a full carry is taken; the next call completes that block.
  auto full = good;
  kv::put_u64(full.data() + 64, 80);
  ASSERT_EQ(carrier_acq_set_state(a.get(), full.data()), 0);
  const std::uint64_t n0 = carrier_acq_n_blocks(a.get());
  carrier_acq_steps(a.get(), nullptr, 0);
  EXPECT_EQ(carrier_acq_n_blocks(a.get()), n0 + 1);
  EXPECT_EQ(carrier_acq_carry_len(a.get()), 0u);
}

}  // namespace
