// The ceiling the 2-D engine is measured against: an FFTW 2-D plan of the same
// grid, measured here at run time (FFTW_MEASURE, so not the engines' fixed wisdom),
// driven from a plain C++ loop, beside the engine's own entry points on the same
// buffers. The measured plans are made before the engines import their wisdom, and
// the two are timed alternately, the median of five rounds each, in the thread's CPU
// time (steady on a loaded machine; every transform runs on the calling thread).
// Usage: bench_fft2d_ceiling NY NX [NY NX ...]
// prints "ny nx ceil32_ns ceil64_ns core32_ns core64_ns path32 path64" per grid, a
// path naming the engine's way for that precision: "f32-2d" / "f64-2d" (one 2-D plan
// from the build's wisdom) or "f32-strips" / "f64-strips" (row pass, column strips).
#include <fftw3.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "bench/timing.h"

#include "spectral/core/fft.h"

namespace {

struct Case {
  int ny = 0, nx = 0;
  fftwf_complex *in32 = nullptr, *out32 = nullptr;
  fftw_complex *in64 = nullptr, *out64 = nullptr;
  fftwf_plan p32 = nullptr;
  fftw_plan p64 = nullptr;
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<Case> cases;
  for (int a = 1; a + 1 < argc; a += 2) {
    Case c;
    c.ny = std::atoi(argv[a]);
    c.nx = std::atoi(argv[a + 1]);
    const std::size_t len = static_cast<std::size_t>(c.ny) * c.nx;
    c.in32 = fftwf_alloc_complex(len);
    c.out32 = fftwf_alloc_complex(len);
    c.in64 = fftw_alloc_complex(len);
    c.out64 = fftw_alloc_complex(len);
    const unsigned flags = FFTW_MEASURE | FFTW_PRESERVE_INPUT;
    c.p32 = fftwf_plan_dft_2d(c.ny, c.nx, c.in32, c.out32, FFTW_FORWARD, flags);
    c.p64 = fftw_plan_dft_2d(c.ny, c.nx, c.in64, c.out64, FFTW_FORWARD, flags);
    for (std::size_t i = 0; i < len; ++i) {
      c.in32[i][0] = c.in64[i][0] = static_cast<float>(i % 7) - 3.0f;
      c.in32[i][1] = c.in64[i][1] = 0.5f;
    }
    cases.push_back(c);
  }
  // The engines plan from the build's wisdom alone, not from what was measured above.
  fftw_forget_wisdom();
  fftwf_forget_wisdom();
  for (Case& c : cases) {
    const std::uint64_t len = static_cast<std::uint64_t>(c.ny) * c.nx;
    fft2d_state_t* e = fft2d_create(c.ny, c.nx, -1, 1);
    auto* ci = reinterpret_cast<cf32_t*>(c.in32);
    auto* co = reinterpret_cast<cf32_t*>(c.out32);
    auto* di = reinterpret_cast<cf64_t*>(c.in64);
    auto* dout = reinterpret_cast<cf64_t*>(c.out64);
    std::vector<double> t[4];
    auto ns = [](auto&& f) { return 1e9 * kvbench::seconds_per_call<kvbench::thread_cpu_clock>(f); };
    for (int round = 0; round < 5; ++round) {
      t[0].push_back(ns([&] { fftwf_execute(c.p32); }));
      t[1].push_back(ns([&] { fftw_execute(c.p64); }));
      t[2].push_back(ns([&] { fft2d_execute_cf32(e, ci, len, co, len); }));
      t[3].push_back(ns([&] { fft2d_execute_cf64(e, di, len, dout, len); }));
    }
    const char* way32 = fft2d_uses_whole_plan(e, true) ? "2d" : "strips";
    const char* way64 = fft2d_uses_whole_plan(e, false) ? "2d" : "strips";
    std::printf("%d %d %.1f %.1f %.1f %.1f %s-%s f64-%s\n", c.ny, c.nx, median(t[0]), median(t[1]),
                median(t[2]), median(t[3]), fft2d_uses_simd(e) ? "f32" : "f64", way32, way64);
    std::fflush(stdout);
    fft2d_destroy(e);
    fftwf_destroy_plan(c.p32);
    fftw_destroy_plan(c.p64);
    fftwf_free(c.in32);
    fftwf_free(c.out32);
    fftw_free(c.in64);
    fftw_free(c.out64);
  }
  return 0;
}
