// Native timing of the waveform noise generator, which Python cannot reach yet:
// korvana's noise_rng_fill (serial xoshiro256++ draws, then the vectorised
// Box-Muller map), beside two references built here: the bare xoshiro256++
// stream (two outputs per sample, the serial ceiling of any map), and the same
// generator written plainly, one sample at a time with the C library's logf.
// Usage: bench_noise_rate BLOCK [BLOCK ...]
// prints "block fill_msps stream_msps plain_msps clone" per block size: million
// complex samples per second for a fill of BLOCK samples into one buffer, and the
// instruction-set build of the map the processor runs.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "bench/timing.h"

#include "corvel/core/noise.h"
#include "corvel/core/sine_table.h"

namespace {

inline std::uint64_t rotl(std::uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }

// The recurrence alone, inlined with the state in registers: two outputs per
// sample, stored as the map would read them.
void stream_only(noise_rng_t* r, std::uint32_t* sink, std::size_t n) {
  std::uint64_t s0 = r->s[0], s1 = r->s[1], s2 = r->s[2], s3 = r->s[3];
  for (std::size_t i = 0; i < n; ++i) {
    std::uint64_t out[2];
    for (auto& o : out) {
      o = rotl(s0 + s3, 23) + s0;
      const std::uint64_t t = s1 << 17;
      s2 ^= s0;
      s3 ^= s1;
      s1 ^= s2;
      s0 ^= s3;
      s2 ^= t;
      s3 = rotl(s3, 45);
    }
    sink[2 * (i & 1023)] = static_cast<std::uint32_t>(out[0] >> 40);
    sink[2 * (i & 1023) + 1] = static_cast<std::uint32_t>(out[1] >> 48);
  }
  r->s[0] = s0;
  r->s[1] = s1;
  r->s[2] = s2;
  r->s[3] = s3;
}

void plain_fill(noise_rng_t* r, cf32_t* out, std::size_t n) {
  const float* tab = sine_table();
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint64_t r1 = noise_rng_next(r), r2 = noise_rng_next(r);
    const float u = static_cast<float>((r1 >> 40) + 1) * 0x1p-24f;
    const float rho = std::sqrt(-2.0f * logf(u)) * r->sigma;
    const std::uint32_t k = static_cast<std::uint32_t>(r2 >> 48);
    out[i] = {rho * tab[(k + 16384) & 0xFFFF], rho * tab[k]};
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s BLOCK [BLOCK ...]\n", argv[0]);
    return 2;
  }
  __builtin_cpu_init();
  const char* clone = __builtin_cpu_supports("avx512f") ? "avx512f"
                      : __builtin_cpu_supports("avx2") ? "avx2"
                                                       : "default";
  for (int a = 1; a < argc; ++a) {
    const std::size_t n = std::strtoull(argv[a], nullptr, 10);
    if (n == 0) continue;
    std::vector<cf32_t> out(n);
    std::vector<std::uint32_t> sink(2048);
    noise_rng_t r;
    noise_rng_init(&r, 1, 0.70710677f);
    const double t_fill = kvbench::seconds_per_call([&] { noise_rng_fill(&r, out.data(), n); });
    const double t_stream = kvbench::seconds_per_call([&] { stream_only(&r, sink.data(), n); });
    const double t_plain = kvbench::seconds_per_call([&] { plain_fill(&r, out.data(), n); });
    std::printf("%zu %.2f %.2f %.2f %s\n", n, n / t_fill * 1e-6, n / t_stream * 1e-6,
                n / t_plain * 1e-6, clone);
  }
  return 0;
}
