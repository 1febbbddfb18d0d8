#include "corvel/core/nco.h"

#include <cmath>

#include "corvel/core/sine_table.h"

#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__)
#define KV_NCO_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define KV_NCO_CLONES
#endif

nco_t nco_make(double f) {
  nco_t n{0, 0};
  if (!std::isfinite(f)) return n;
  const double fr = f - std::floor(f);
  // fr may round up to exactly 1.0 for tiny negative f: that is a full turn, phase 0.
  const double w = std::floor(fr * 4294967296.0);
  n.inc = w >= 4294967296.0 ? 0u : static_cast<std::uint32_t>(w);
  return n;
}

namespace {

KV_NCO_CLONES void fill(const float* __restrict tab, std::uint32_t p0, std::uint32_t inc,
                        float* __restrict out, std::uint64_t n) {
  for (std::uint64_t j = 0; j < n; ++j) {
    const std::uint32_t k = (p0 + static_cast<std::uint32_t>(j) * inc) >> 16;
    out[2 * j] = tab[(k + 16384u) & 0xFFFFu];
    out[2 * j + 1] = tab[k];
  }
}

}  // namespace

void nco_fill(nco_t* nco, cf32_t* out, std::uint64_t n) {
  // The accumulator wraps mod 2^32, so sample j's phase is p0 + j * inc mod 2^32
  // with j itself taken mod 2^32.
  fill(sine_table(), nco->phase, nco->inc, reinterpret_cast<float*>(out), n);
  nco->phase += static_cast<std::uint32_t>(n) * nco->inc;
}
