// The streaming FIR peer the Python benchmark compares against: one SIMD dot
// product of the taps with the sliding window per output, complex samples against
// real taps, as the usual radio frameworks' filter loops do it. The taps are
// stored reversed and duplicated (t, t for I and Q), so the inner loop is two
// unaligned loads and one fused multiply-add per four complex samples, with four
// accumulators and one horizontal sum per output. Beside it, korvana's own core
// driven from the same C++ loop.
// Usage: bench_fir_dot SAMPLES TAPS [TAPS ...]
// prints "taps dot_ns core_real_ns core_complex_ns core_kernel dot_kernel
// real_default_ns real_avx2_ns real_avx512_ns" per tap count, times in ns per output
// sample (the core as created, then its real-tap path forced to each kernel build;
// nan where the processor lacks it).
#include <immintrin.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "bench/timing.h"

#include "filter/core/fir.h"

namespace {

// s: (n - 1 + count) complex samples as floats; td: 2 n duplicated reversed taps,
// padded with zeros to a multiple of 16 floats; out: count complex samples.
__attribute__((target("avx2,fma"))) void dot_avx2(const float* s, const float* td, std::size_t n2,
                                                  float* out, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    const float* w = s + 2 * i;
    __m256 a0 = _mm256_setzero_ps(), a1 = _mm256_setzero_ps();
    __m256 a2 = _mm256_setzero_ps(), a3 = _mm256_setzero_ps();
    std::size_t k = 0;
    for (; k + 32 <= n2; k += 32) {
      a0 = _mm256_fmadd_ps(_mm256_loadu_ps(w + k), _mm256_load_ps(td + k), a0);
      a1 = _mm256_fmadd_ps(_mm256_loadu_ps(w + k + 8), _mm256_load_ps(td + k + 8), a1);
      a2 = _mm256_fmadd_ps(_mm256_loadu_ps(w + k + 16), _mm256_load_ps(td + k + 16), a2);
      a3 = _mm256_fmadd_ps(_mm256_loadu_ps(w + k + 24), _mm256_load_ps(td + k + 24), a3);
    }
    for (; k < n2; k += 8) a0 = _mm256_fmadd_ps(_mm256_loadu_ps(w + k), _mm256_load_ps(td + k), a0);
    __m256 a = _mm256_add_ps(_mm256_add_ps(a0, a1), _mm256_add_ps(a2, a3));
    __m128 h = _mm_add_ps(_mm256_castps256_ps128(a), _mm256_extractf128_ps(a, 1));
    h = _mm_add_ps(h, _mm_movehl_ps(h, h));  // (I, Q) in the low two lanes
    _mm_storel_pi(reinterpret_cast<__m64*>(out + 2 * i), h);
  }
}

void dot_plain(const float* s, const float* td, std::size_t n2, float* out, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    float re = 0.0f, im = 0.0f;
    for (std::size_t k = 0; k < n2; k += 2) {
      re += s[2 * i + k] * td[k];
      im += s[2 * i + k + 1] * td[k + 1];
    }
    out[2 * i] = re;
    out[2 * i + 1] = im;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s SAMPLES TAPS [TAPS ...]\n", argv[0]);
    return 2;
  }
  const std::size_t count = std::strtoull(argv[1], nullptr, 10);
  __builtin_cpu_init();
  const bool avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  for (int a = 2; a < argc; ++a) {
    const std::size_t n = std::strtoull(argv[a], nullptr, 10);
    std::vector<float> taps(n);
    for (std::size_t k = 0; k < n; ++k) taps[k] = static_cast<float>((k * 7) % 11) / 11.0f - 0.5f;
    const std::size_t n2 = (2 * n + 15) / 16 * 16;
    float* td = static_cast<float*>(std::aligned_alloc(64, n2 * sizeof(float) + 64));
    for (std::size_t k = 0; k < n2; ++k) td[k] = 0.0f;
    for (std::size_t k = 0; k < n; ++k) td[2 * k] = td[2 * k + 1] = taps[n - 1 - k];
    // The window of each output may run past the last tap into the zero padding.
    std::vector<float> s(2 * (count + n2), 0.0f);
    for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<float>(i % 13) * 0.1f - 0.6f;
    std::vector<float> out(2 * count);
    const double t_dot = kvbench::seconds_per_call([&] {
      (avx2 ? dot_avx2 : dot_plain)(s.data(), td, n2, out.data(), count);
    });

    const auto* x = reinterpret_cast<const cf32_t*>(s.data());
    auto* y = reinterpret_cast<cf32_t*>(out.data());
    fir_t* fr = fir_create_real(taps.data(), n);
    std::vector<cf32_t> tc(n);
    for (std::size_t k = 0; k < n; ++k) tc[k] = {taps[k], 0.5f * taps[k]};
    fir_t* fc = fir_create(tc.data(), n);
    const double t_real = kvbench::seconds_per_call([&] { fir_execute(fr, x, count, y); });
    const double t_cplx = kvbench::seconds_per_call([&] { fir_execute(fc, x, count, y); });
    std::printf("%zu %.4f %.4f %.4f %s %s", n, t_dot / count * 1e9, t_real / count * 1e9,
                t_cplx / count * 1e9, fir_isa_name(fr), avx2 ? "avx2+fma" : "plain");
    const char* best = fir_isa_name(fr);
    for (int isa : {FIR_ISA_DEFAULT, FIR_ISA_AVX2, FIR_ISA_AVX512}) {
      double t = -1.0;
      if (fir_select_isa(fr, isa) == 0) t = kvbench::seconds_per_call([&] { fir_execute(fr, x, count, y); });
      if (t < 0)
        std::printf(" nan");
      else
        std::printf(" %.4f", t / count * 1e9);
    }
    std::printf("\n");
    (void)best;
    fir_destroy(fr);
    fir_destroy(fc);
    std::free(td);
  }
  return 0;
}
