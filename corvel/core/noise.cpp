#include "corvel/core/noise.h"

#include <bit>
#include <cmath>

#include "corvel/core/sine_table.h"

#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__)
#define KV_NOISE_CLONES __attribute__((target_clones("avx512f", "avx2", "default")))
#else
#define KV_NOISE_CLONES
#endif

namespace {

// Samples per chunk: short, so the out-of-order core runs the vector map of one
// chunk alongside the serial recurrence of the next (measured: chunks of 16 or 32
// run about a third faster than chunks of 512).
constexpr std::uint64_t kChunk = 32;

inline std::uint64_t rotl(std::uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }

inline std::uint64_t mix(std::uint64_t x) {
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

void seed_state(noise_rng_t* rng, std::uint64_t z) {
  for (int k = 0; k < 4; ++k) rng->s[k] = mix(z + static_cast<std::uint64_t>(k + 1) * 0x9E3779B97F4A7C15ull);
  rng->seed = z;
}

// log(u) = e ln2 + log(1 + f) with u = 2^e (1 + f), 1 + f in [sqrt(2)/2, sqrt(2)).
// With s = f / (2 + f), log(1 + f) = log((1 + s) / (1 - s)) = 2 s + s R(s^2), and
// since 2 s = f - s f it is computed as f - f^2/2 + s (f^2/2 + R), the large terms
// first. R(z) = z (c1 + z (c2 + z (c3 + z c4))) is our fit of the series
// 2 z / 3 + 2 z^2 / 5 + ... over 0 <= z <= (3 - 2 sqrt(2))^2 (iteratively
// reweighted least squares towards the minimax error, 9.6e-12 in double, then
// rounded to single). ln2 is split into a 17-bit head, whose products with every
// exponent |e| < 128 are exact, and a single-precision tail. Branch-free, so it
// inlines into the vectorised map.
inline float log_core(float u) {
  const float ln2_hi = std::bit_cast<float>(0x3f317200u);  // 0.693145751953125
  const float ln2_lo = std::bit_cast<float>(0x35bfbe8eu);  // ln2 - ln2_hi = 1.4286068e-6
  const float c1 = std::bit_cast<float>(0x3f2aaaaau);      // 0.66666663
  const float c2 = std::bit_cast<float>(0x3ecccd3du);      // 0.40000334
  const float c3 = std::bit_cast<float>(0x3e921c69u);      // 0.28537300
  const float c4 = std::bit_cast<float>(0x3e717b91u);      // 0.23582293
  std::int32_t ix = std::bit_cast<std::int32_t>(u);
  std::int32_t e = (ix >> 23) - 127;
  ix &= 0x007fffff;
  // i is 0x800000 when the mantissa is at least that of sqrt(2) (0x3504f3): then
  // the significand is halved and e grows by one.
  const std::int32_t i = (ix + (0x800000 - 0x3504f3)) & 0x800000;
  const float x = std::bit_cast<float>(ix | (i ^ 0x3f800000));
  e += i >> 23;
  const float f = x - 1.0f;
  const float s = f / (2.0f + f);
  const float dk = static_cast<float>(e);
  const float z = s * s;
  const float r = z * (c1 + z * (c2 + z * (c3 + z * c4)));
  const float hfsq = 0.5f * f * f;
  return dk * ln2_hi - ((hfsq - (s * (hfsq + r) + dk * ln2_lo)) - f);
}

// The serial part: 2 m outputs of the recurrence, reduced to the 24 bits of u and
// the 16 bits of the angle.
inline void draw(std::uint64_t* st, std::uint32_t* __restrict a, std::uint32_t* __restrict k,
                 std::uint64_t m) {
  std::uint64_t s0 = st[0], s1 = st[1], s2 = st[2], s3 = st[3];
  for (std::uint64_t i = 0; i < m; ++i) {
    for (int h = 0; h < 2; ++h) {
      const std::uint64_t r = rotl(s0 + s3, 23) + s0;
      const std::uint64_t t = s1 << 17;
      s2 ^= s0;
      s3 ^= s1;
      s1 ^= s2;
      s0 ^= s3;
      s2 ^= t;
      s3 = rotl(s3, 45);
      if (h == 0)
        a[i] = static_cast<std::uint32_t>(r >> 40);
      else
        k[i] = static_cast<std::uint32_t>(r >> 48);
    }
  }
  st[0] = s0;
  st[1] = s1;
  st[2] = s2;
  st[3] = s3;
}

// The map: one sample per index, vectorised across samples.
inline void map_store(const float* __restrict tab, const std::uint32_t* __restrict a,
                               const std::uint32_t* __restrict k, float sigma,
                               float* __restrict out, std::uint64_t m) {
  for (std::uint64_t i = 0; i < m; ++i) {
    const float u = static_cast<float>(static_cast<std::int32_t>(a[i] + 1)) * 0x1p-24f;
    const float rho = std::sqrt(-2.0f * log_core(u)) * sigma;
    out[2 * i] = rho * tab[(k[i] + 16384u) & 0xFFFFu];
    out[2 * i + 1] = rho * tab[k[i]];
  }
}

inline void map_add(const float* __restrict tab, const std::uint32_t* __restrict a,
                             const std::uint32_t* __restrict k, float sigma, float g,
                             float* __restrict out, std::uint64_t m) {
  for (std::uint64_t i = 0; i < m; ++i) {
    const float u = static_cast<float>(static_cast<std::int32_t>(a[i] + 1)) * 0x1p-24f;
    const float rho = std::sqrt(-2.0f * log_core(u)) * sigma;
    out[2 * i] = out[2 * i] + g * (rho * tab[(k[i] + 16384u) & 0xFFFFu]);
    out[2 * i + 1] = out[2 * i + 1] + g * (rho * tab[k[i]]);
  }
}

// Whole fills: the serial draw of one short chunk and the vector map of it
// alternate, so the out-of-order core overlaps the recurrence's dependency chain
// of one chunk with the independent map work of the previous one.
template <bool kAdd>
inline void run(std::uint64_t* st, const float* __restrict tab, float sigma, float g,
                float* __restrict out, std::uint64_t n) {
  alignas(64) std::uint32_t a[kChunk];
  alignas(64) std::uint32_t k[kChunk];
  for (; n >= kChunk; n -= kChunk, out += 2 * kChunk) {
    draw(st, a, k, kChunk);
    if (kAdd)
      map_add(tab, a, k, sigma, g, out, kChunk);
    else
      map_store(tab, a, k, sigma, out, kChunk);
  }
  if (n > 0) {
    draw(st, a, k, n);
    if (kAdd)
      map_add(tab, a, k, sigma, g, out, n);
    else
      map_store(tab, a, k, sigma, out, n);
  }
}

KV_NOISE_CLONES void run_store(std::uint64_t* st, const float* tab, float sigma, float* out,
                               std::uint64_t n) {
  run<false>(st, tab, sigma, 1.0f, out, n);
}

KV_NOISE_CLONES void run_add(std::uint64_t* st, const float* tab, float sigma, float g, float* out,
                             std::uint64_t n) {
  run<true>(st, tab, sigma, g, out, n);
}

}  // namespace

float noise_log(float u) { return log_core(u); }

int noise_rng_init(noise_rng_t* rng, std::uint64_t seed, float sigma) {
  if (rng == nullptr || !(sigma >= 0.0f) || !std::isfinite(sigma)) return -1;
  seed_state(rng, seed);
  rng->sigma = sigma;
  return 0;
}

void noise_rng_reseed(noise_rng_t* rng, std::uint32_t v) { seed_state(rng, v); }

std::uint64_t noise_rng_next(noise_rng_t* rng) {
  std::uint64_t* s = rng->s;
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

void noise_rng_fill(noise_rng_t* rng, cf32_t* out, std::uint64_t n) {
  run_store(rng->s, sine_table(), rng->sigma, reinterpret_cast<float*>(out), n);
}

void noise_rng_add(noise_rng_t* rng, cf32_t* out, std::uint64_t n, float g) {
  run_add(rng->s, sine_table(), rng->sigma, g, reinterpret_cast<float*>(out), n);
}
