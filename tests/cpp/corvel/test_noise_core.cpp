// The noise generator's stream, seeding and map against known vectors and a
// plainly written reference, its statistics, its logarithm over every input it can
// draw, and the oscillator and sine table it shares.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <vector>

#include "corvel/core/nco.h"
#include "corvel/core/noise.h"
#include "corvel/core/sine_table.h"

namespace {

// The generator written out plainly: splitmix64 seeding, one xoshiro256++ step at a
// time, Box-Muller with the C library's logf and the table looked up directly.
struct PlainNoise {
  std::uint64_t s[4];
  explicit PlainNoise(std::uint64_t z) {
    for (int k = 1; k <= 4; ++k) {
      std::uint64_t x = z + static_cast<std::uint64_t>(k) * 0x9E3779B97F4A7C15ull;
      x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
      x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
      s[k - 1] = x ^ (x >> 31);
    }
  }
  static std::uint64_t rotl(std::uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
  std::uint64_t next() {
    const std::uint64_t r = rotl(s[0] + s[3], 23) + s[0];
    const std::uint64_t t = s[1] << 17;
    s[2] ^= s[0];
    s[3] ^= s[1];
    s[1] ^= s[2];
    s[0] ^= s[3];
    s[2] ^= t;
    s[3] = rotl(s[3], 45);
    return r;
  }
  std::complex<float> sample(float sigma) {
    const std::uint64_t r1 = next(), r2 = next();
    const float u = static_cast<float>((r1 >> 40) + 1) * 0x1p-24f;
    const float rho = std::sqrt(-2.0f * logf(u)) * sigma;
    const std::uint32_t k = static_cast<std::uint32_t>(r2 >> 48);
    const float* tab = sine_table();
    return {rho * tab[(k + 16384) % 65536], rho * tab[k]};
  }
};

std::vector<cf32_t> fill(noise_rng_t* g, std::uint64_t n) {
  std::vector<cf32_t> v(n);
  noise_rng_fill(g, v.data(), n);
  return v;
}

bool same_bits(const std::vector<cf32_t>& a, const std::vector<cf32_t>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::memcmp(&a[i], &b[i], sizeof(cf32_t)) != 0) return false;
  return true;
}

TEST(NoiseRng, SeedingMatchesTheKnownStateAndFirstOutputs) {
  noise_rng_t g;
  ASSERT_EQ(noise_rng_init(&g, 1, 1.0f), 0);
  EXPECT_EQ(g.s[0], 0x910A2DEC89025CC1ull);
  EXPECT_EQ(g.s[1], 0xBEEB8DA1658EEC67ull);
  EXPECT_EQ(g.s[2], 0xF893A2EEFB32555Eull);
  EXPECT_EQ(g.s[3], 0x71C18690EE42C90Bull);
  EXPECT_EQ(g.seed, 1u);
  noise_rng_t c = g;
  const std::uint64_t r1 = noise_rng_next(&c), r2 = noise_rng_next(&c);
  EXPECT_EQ(r1, 0xCFC5D07F6F03C29Bull);
  EXPECT_EQ(r2, 0xBF424132963FE08Dull);
  EXPECT_EQ((r1 >> 40) + 1, 13616593u);
  EXPECT_EQ(r2 >> 48, 48962u);
  // The first sample is that u and that angle, scaled by sigma.
  cf32_t s;
  noise_rng_fill(&g, &s, 1);
  const double u = 13616593.0 / 16777216.0;
  const double rho = std::sqrt(-2.0 * std::log(u));
  const double ang = 2.0 * M_PI * 48962.0 / 65536.0;
  EXPECT_NEAR(s.re, rho * std::cos(ang), 1e-5);
  EXPECT_NEAR(s.im, rho * std::sin(ang), 1e-5);
}

TEST(NoiseRng, RefusesAnInvalidSigma) {
  noise_rng_t g{};
  for (float sigma : {-1.0f, NAN, INFINITY}) EXPECT_EQ(noise_rng_init(&g, 1, sigma), -1) << sigma;
  EXPECT_EQ(noise_rng_init(nullptr, 1, 1.0f), -1);
  EXPECT_EQ(noise_rng_init(&g, 1, 0.0f), 0);
  const auto v = fill(&g, 64);
  for (const auto& s : v) EXPECT_TRUE(s.re == 0.0f && s.im == 0.0f);
}

// Each sample against the plain reference; the logarithms differ by at most an ulp,
// so the samples agree to a few parts in 10^7 of their magnitude.
TEST(NoiseRng, SamplesMatchAPlainReference) {
  for (std::uint64_t seed : {1ull, 5ull, 0x9E3779B9ull, 0xFFFFFFFFFFFFFFFFull}) {
    for (float sigma : {0.70710677f, 0.03f, 3.5f}) {
      noise_rng_t g;
      ASSERT_EQ(noise_rng_init(&g, seed, sigma), 0);
      PlainNoise ref(seed);
      const auto v = fill(&g, 5000);
      for (std::size_t i = 0; i < v.size(); ++i) {
        const std::complex<float> r = ref.sample(sigma);
        const float tol = 4e-7f * (std::abs(r) + sigma * 1e-3f);
        ASSERT_NEAR(v[i].re, r.real(), tol) << "seed " << seed << " sample " << i;
        ASSERT_NEAR(v[i].im, r.imag(), tol) << "seed " << seed << " sample " << i;
      }
    }
  }
}

// The vectorised map, whichever instruction-set build this processor runs, gives
// bit for bit what the formula gives evaluated one sample at a time with the same
// logarithm: the samples do not depend on the machine.
TEST(NoiseRng, VectorMapEqualsTheScalarFormulaBitForBit) {
  noise_rng_t g;
  ASSERT_EQ(noise_rng_init(&g, 77, 0.3f), 0);
  noise_rng_t c = g;
  const auto v = fill(&g, 20011);
  const float* tab = sine_table();
  for (std::size_t i = 0; i < v.size(); ++i) {
    const std::uint64_t r1 = noise_rng_next(&c), r2 = noise_rng_next(&c);
    const float u = static_cast<float>((r1 >> 40) + 1) * 0x1p-24f;
    const float rho = std::sqrt(-2.0f * noise_log(u)) * 0.3f;
    const std::uint32_t k = static_cast<std::uint32_t>(r2 >> 48);
    const cf32_t want{rho * tab[(k + 16384) % 65536], rho * tab[k]};
    ASSERT_EQ(std::memcmp(&v[i], &want, sizeof want), 0) << "sample " << i;
  }
  EXPECT_EQ(std::memcmp(g.s, c.s, sizeof g.s), 0);
}

TEST(NoiseRng, AnySplitOfARequestGivesTheSameSamples) {
  noise_rng_t a;
  ASSERT_EQ(noise_rng_init(&a, 1, 0.5f), 0);
  const auto whole = fill(&a, 10007);
  for (std::uint64_t piece : {1ull, 7ull, 511ull, 512ull, 513ull, 2048ull, 4099ull}) {
    noise_rng_t b;
    noise_rng_init(&b, 1, 0.5f);
    std::vector<cf32_t> parts(whole.size());
    for (std::uint64_t at = 0; at < parts.size(); at += piece)
      noise_rng_fill(&b, parts.data() + at, std::min<std::uint64_t>(piece, parts.size() - at));
    EXPECT_TRUE(same_bits(whole, parts)) << "pieces of " << piece;
  }
}

TEST(NoiseRng, ReseedingRestartsTheStream) {
  noise_rng_t a, b;
  noise_rng_init(&a, 1, 1.0f);
  const auto first = fill(&a, 300);
  noise_rng_reseed(&a, 1);
  EXPECT_TRUE(same_bits(first, fill(&a, 300)));
  // A 32-bit reseed is the 64-bit seeding of the zero-extended value.
  noise_rng_init(&a, 7, 1.0f);
  noise_rng_reseed(&a, 0xDEADBEEFu);
  noise_rng_init(&b, 0xDEADBEEFull, 1.0f);
  EXPECT_EQ(a.seed, 0xDEADBEEFull);
  EXPECT_TRUE(same_bits(fill(&a, 300), fill(&b, 300)));
  noise_rng_init(&b, 2, 1.0f);
  EXPECT_FALSE(same_bits(first, fill(&b, 300)));
}

TEST(NoiseRng, AddIsTheScaledStreamAddedInPlace) {
  noise_rng_t a, b;
  noise_rng_init(&a, 3, 0.25f);
  noise_rng_init(&b, 3, 0.25f);
  const auto v = fill(&a, 3000);
  std::vector<cf32_t> acc(v.size());
  for (std::size_t i = 0; i < acc.size(); ++i) acc[i] = {0.5f * i, -1.0f};
  noise_rng_add(&b, acc.data(), 1000, 2.0f);
  noise_rng_add(&b, acc.data() + 1000, 2000, 2.0f);
  for (std::size_t i = 0; i < acc.size(); ++i) {
    ASSERT_EQ(acc[i].re, 0.5f * i + 2.0f * v[i].re) << i;
    ASSERT_EQ(acc[i].im, -1.0f + 2.0f * v[i].im) << i;
  }
}

// Per-component variance sigma^2 within 1 % over 10^6 samples, zero mean, Gaussian
// mass inside one and two standard deviations, uncorrelated components.
TEST(NoiseRng, StatisticsOfAMillionSamples) {
  for (float sigma : {0.70710677f, 0.1f}) {
    noise_rng_t g;
    noise_rng_init(&g, 42, sigma);
    const auto v = fill(&g, 1000000);
    double sr = 0, si = 0, rr = 0, ii = 0, ri = 0;
    std::uint64_t in1 = 0, in2 = 0;
    for (const auto& s : v) {
      sr += s.re;
      si += s.im;
      rr += double(s.re) * s.re;
      ii += double(s.im) * s.im;
      ri += double(s.re) * s.im;
      const double a = std::fabs(s.re) / sigma;
      in1 += a < 1.0;
      in2 += a < 2.0;
    }
    const double n = double(v.size()), var = double(sigma) * sigma;
    EXPECT_NEAR(rr / n / var, 1.0, 0.01) << sigma;
    EXPECT_NEAR(ii / n / var, 1.0, 0.01) << sigma;
    EXPECT_NEAR(sr / n / sigma, 0.0, 0.01);
    EXPECT_NEAR(si / n / sigma, 0.0, 0.01);
    EXPECT_NEAR(ri / n / var, 0.0, 0.01);
    EXPECT_NEAR(in1 / n, 0.682689, 0.005);
    EXPECT_NEAR(in2 / n, 0.954500, 0.003);
  }
}

// Averaged 64-bin periodogram of 10^6 samples (a plainly written DFT): every bin
// within 5 % of the total power's share (each bin averages 15625 spectra, so its
// relative spread is below 1 %).
TEST(NoiseRng, SpectrumIsFlat) {
  constexpr int N = 64;
  noise_rng_t g;
  noise_rng_init(&g, 9, 0.70710677f);
  const auto v = fill(&g, 1000000);
  std::vector<std::complex<double>> w(N);
  for (int k = 0; k < N; ++k) w[k] = std::polar(1.0, -2.0 * M_PI * k / N);
  std::vector<double> p(N, 0.0);
  const std::size_t frames = v.size() / N;
  for (std::size_t f = 0; f < frames; ++f) {
    const cf32_t* x = v.data() + f * N;
    for (int k = 0; k < N; ++k) {
      std::complex<double> acc = 0;
      for (int j = 0; j < N; ++j) acc += std::complex<double>(x[j].re, x[j].im) * w[(k * j) % N];
      p[k] += std::norm(acc);
    }
  }
  for (int k = 0; k < N; ++k) EXPECT_NEAR(p[k] / frames / N, 1.0, 0.05) << "bin " << k;
}

double ulp_of(float x) {
  int e;
  std::frexp(x, &e);
  return std::ldexp(1.0, e - 24);
}

// Every u the generator can draw, k 2^-24 for k = 1 ... 2^24: within 1 ulp of the
// correctly rounded logarithm (the double logarithm rounded to single). The counts
// of results that differ from it and from the C library's logf are printed.
TEST(NoiseLog, WithinOneUlpOfTheCorrectlyRoundedValueOnEveryDrawableInput) {
  double max_err = 0.0, max_err_libm = 0.0;
  std::uint64_t off_cr = 0, off_libm = 0, beyond = 0;
  for (std::uint32_t k = 1; k <= (1u << 24); ++k) {
    const float u = static_cast<float>(k) * 0x1p-24f;
    const double exact = std::log(static_cast<double>(u));
    const float cr = static_cast<float>(exact);
    const float got = noise_log(u);
    const double ulp = ulp_of(cr);
    max_err = std::max(max_err, std::fabs(got - exact) / ulp);
    max_err_libm = std::max(max_err_libm, std::fabs(logf(u) - exact) / ulp);
    off_cr += got != cr;
    off_libm += got != logf(u);
    beyond += std::fabs(double(got) - double(cr)) > ulp;
  }
  EXPECT_EQ(beyond, 0u);
  EXPECT_LT(max_err, 1.0);
  std::printf("noise_log over 2^24 inputs: max error %.3f ulp (logf %.3f ulp); differs from the "
              "correctly rounded value in %llu, from logf in %llu\n",
              max_err, max_err_libm, static_cast<unsigned long long>(off_cr),
              static_cast<unsigned long long>(off_libm));
}

// Beyond the drawable inputs: every 97th positive normal float stays within 1 ulp.
TEST(NoiseLog, WithinOneUlpOverThePositiveNormals) {
  std::uint64_t beyond = 0;
  for (std::uint32_t b = 0x00800000u; b < 0x7F800000u; b += 97) {
    float u;
    std::memcpy(&u, &b, 4);
    const double exact = std::log(static_cast<double>(u));
    const float cr = static_cast<float>(exact);
    beyond += std::fabs(double(noise_log(u)) - double(cr)) > ulp_of(cr == 0.0f ? 1e-30f : cr);
  }
  EXPECT_EQ(beyond, 0u);
  EXPECT_EQ(noise_log(1.0f), 0.0f);
}

TEST(SineTable, EntriesAreSinesOfTheSingleProductAndBuiltOnce) {
  const float* t = sine_table();
  ASSERT_EQ(t, sine_table());
  const float step = 9.58738e-5f;
  std::uint32_t bits;
  std::memcpy(&bits, &step, 4);
  EXPECT_EQ(bits, 0x38C90FDBu);
  for (std::uint32_t k = 0; k < SINE_TABLE_SIZE; ++k) {
    const double ref = std::sin(static_cast<double>(static_cast<float>(k) * step));
    ASSERT_NEAR(t[k], ref, 1.2e-7) << k;
  }
  EXPECT_EQ(t[0], 0.0f);
  EXPECT_NEAR(t[16384], 1.0f, 1e-7);
  EXPECT_NEAR(t[49152], -1.0f, 1e-7);
}

struct NcoCase {
  double f;
  std::uint32_t inc;
};

TEST(Nco, IncrementIsTheWrappedFractionOfATurn) {
  const NcoCase cases[] = {{0.25, 0x40000000u},  {-0.25, 0xC0000000u}, {0.0, 0u},
                           {1.25, 0x40000000u},  {0.5, 0x80000000u},   {-1e-300, 0u},
                           {1.0 / 3.0, 0x55555555u}, {NAN, 0u}};
  for (const auto& c : cases) EXPECT_EQ(nco_make(c.f).inc, c.inc) << c.f;
}

TEST(Nco, QuarterRateRotatesByAQuarterTurnPerSample) {
  nco_t o = nco_make(0.25);
  std::vector<cf32_t> v(16);
  nco_fill(&o, v.data(), 16);
  const std::complex<float> expect[4] = {{1, 0}, {0, 1}, {-1, 0}, {0, -1}};
  for (int j = 0; j < 16; ++j) {
    EXPECT_NEAR(v[j].re, expect[j % 4].real(), 1e-6) << j;
    EXPECT_NEAR(v[j].im, expect[j % 4].imag(), 1e-6) << j;
  }
  EXPECT_EQ(o.phase, 0u);
}

// Any split of a request continues the phase: samples equal the table at the top
// 16 bits of j * inc.
TEST(Nco, PhaseContinuesAcrossFills) {
  const double f = 0.0123456;
  nco_t a = nco_make(f);
  std::vector<cf32_t> v(5000);
  std::uint64_t at = 0;
  for (std::uint64_t piece : {1ull, 3ull, 1000ull, 2048ull, 1948ull}) {
    nco_fill(&a, v.data() + at, piece);
    at += piece;
  }
  ASSERT_EQ(at, v.size());
  const float* t = sine_table();
  const std::uint32_t inc = nco_make(f).inc;
  for (std::uint32_t j = 0; j < v.size(); ++j) {
    const std::uint32_t k = (j * inc) >> 16;
    ASSERT_EQ(v[j].re, t[(k + 16384) & 0xFFFF]) << j;
    ASSERT_EQ(v[j].im, t[k]) << j;
    ASSERT_NEAR(std::atan2(v[j].im, v[j].re),
                std::remainder(2.0 * M_PI * std::fmod(j * f, 1.0), 2.0 * M_PI), 2e-4)
        << j;
  }
}

}  // namespace
