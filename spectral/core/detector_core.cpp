#include "spectral/core/detector_core.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <memory>

#include "common/core/aligned.h"
#include "common/core/guard.h"
#include "common/core/owned.h"
#include "common/core/state_header.h"
#include "spectral/core/corr_core.h"
#include "spectral/core/ring.h"

namespace {

constexpr std::uint16_t kVersion = 1;
// The largest ring holds 2^28 samples, so no frame is longer.
constexpr std::uint64_t kMaxFrame = std::uint64_t{1} << 28;

#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__)
#define KV_DET_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define KV_DET_CLONES
#endif

// |z| of n interleaved complex values, each as float32 hypot: the squares are summed
// in double, where they cannot overflow or lose the small part, and the square root
// is rounded once to float. Vectorises, unlike a libm hypot call per value.
// (Built with -fno-math-errno: the square root of a non-negative sum never sets errno,
// and without that obligation the loop vectorises.)
KV_DET_CLONES
void magnitudes(float* __restrict mag, const float* __restrict z, std::size_t n) {
  for (std::size_t k = 0; k < n; ++k) {
    const double re = z[2 * k], im = z[2 * k + 1];
    mag[k] = static_cast<float>(std::sqrt(re * re + im * im));
  }
}

// Index of the first largest value (NaNs are never the largest; all NaN gives 0).
// A vectorised maximum first, then a search for its first occurrence.
KV_DET_CLONES
std::size_t first_max(const float* __restrict v, std::size_t n) {
  float top = v[0] == v[0] ? v[0] : -INFINITY;
  for (std::size_t k = 1; k < n; ++k) top = v[k] > top ? v[k] : top;
  for (std::size_t k = 0; k < n; ++k)
    if (v[k] == top) return k;
  return 0;
}

// Float sum in eight interleaved partial sums, combined pairwise: the same order on
// every machine, and vectorised.
KV_DET_CLONES
float sum8(const float* __restrict v, std::size_t n) {
  float p[8] = {};
  std::size_t k = 0;
  for (; k + 8 <= n; k += 8)
    for (int j = 0; j < 8; ++j) p[j] += v[k + j];
  for (int j = 0; k < n; ++k, ++j) p[j] += v[k];
  return ((p[0] + p[4]) + (p[1] + p[5])) + ((p[2] + p[6]) + (p[3] + p[7]));
}

// The k-th smallest (k < n) of n non-negative floats, found bit by bit on their IEEE
// patterns, which order non-negative floats as their values: the answer is the
// largest pattern p with fewer than k + 1 values below it, built from the top bit
// down by 31 vectorised counting passes, without data-dependent branches. False
// (nothing written) when a value is NaN or carries the sign bit: such patterns are
// outside that order, and the caller selects by comparison instead.
KV_DET_CLONES
bool select_nonneg(const float* __restrict v, std::size_t n, std::size_t k, float* out) {
  // Patterns of ordinary non-negative floats lie in [0, 0x7f800000], where signed
  // 32-bit comparisons (the ones vector units have) order them too.
  constexpr std::int32_t kInfBits = 0x7f800000;
  std::int32_t top = 0, low = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const std::int32_t u = std::bit_cast<std::int32_t>(v[i]);
    top = u > top ? u : top;
    low = u < low ? u : low;
  }
  if (low < 0 || top > kInfBits) return false;
  std::int32_t prefix = 0;
  for (int b = std::bit_width(static_cast<std::uint32_t>(top)) - 1; b >= 0; --b) {
    const std::int32_t cand = prefix | (std::int32_t{1} << b);
    std::int32_t below = 0;
    for (std::size_t i = 0; i < n; ++i) below += std::bit_cast<std::int32_t>(v[i]) < cand;
    if (static_cast<std::size_t>(below) <= k) prefix = cand;
  }
  *out = std::bit_cast<float>(prefix);
  return true;
}

// The 1-D and 2-D correlators behind one set of names.
struct Corr1 {
  using Core = corr_t;
  static constexpr auto destroy = corr_destroy;
  static constexpr auto execute = corr_execute;
  static constexpr auto reset = corr_reset;
  static constexpr auto count = corr_count;
  static constexpr auto dwell = corr_dwell;
  static constexpr auto state_size = corr_state_size;
  static constexpr auto get_state = corr_get_state;
  static constexpr auto set_state = corr_set_state;
};
struct Corr2 {
  using Core = corr2d_t;
  static constexpr auto destroy = corr2d_destroy;
  static constexpr auto execute = corr2d_execute;
  static constexpr auto reset = corr2d_reset;
  static constexpr auto count = corr2d_count;
  static constexpr auto dwell = corr2d_dwell;
  static constexpr auto state_size = corr2d_state_size;
  static constexpr auto get_state = corr2d_get_state;
  static constexpr auto set_state = corr2d_set_state;
};

// What the two detectors share: ring, correlator, map and measurements.
template <class C>
struct Det {
  kv::owned<typename C::Core, C::destroy> corr;
  kv::owned<ring_t, ring_destroy> ring;
  kv::AlignedBuf<cf32_t> own_map;
  cf32_t* map = nullptr;  // own_map, or a caller's buffer (detector_use_map)
  kv::AlignedBuf<float> mag, noise_buf;
  std::uint64_t n = 0, ring_cap = 0, noise_lo = 0, noise_hi = 0;
  std::int32_t noise_mode = 0;
  float threshold = 0.0f;
  std::uint64_t cols = 1;  // map row length: 1 for the 1-D detector (its lag is the row)
  std::uint64_t last_row = 0, last_col = 0;
  float last_peak = 0.0f, last_noise = 0.0f, last_stat = 0.0f;
  std::int32_t last_map_valid = 0;

  bool init(std::uint64_t n_, std::uint64_t lo, std::uint64_t hi, std::int32_t mode, float thr) {
    if (n_ == 0 || mode < 0 || mode > 3) return false;
    n = n_;
    lo = std::min(lo, n - 1);
    hi = std::min(hi, n - 1);
    noise_lo = std::min(lo, hi);
    noise_hi = std::max(lo, hi);
    noise_mode = mode;
    threshold = thr;
    ring.reset(ring_create(n));
    if (!ring) return false;
    ring_cap = ring_capacity(ring.get());
    own_map = kv::AlignedBuf<cf32_t>(n);
    map = own_map.data();
    mag = kv::AlignedBuf<float>(n);
    noise_buf = kv::AlignedBuf<float>(noise_hi - noise_lo + 1);
    return true;
  }

  void reset() {
    ring_reset(ring.get());
    C::reset(corr.get());
    last_map_valid = 0;
  }

  // Measures the map of a dump; true when it is to be reported.
  bool measure() {
    last_map_valid = 1;
    magnitudes(mag.data(), reinterpret_cast<const float*>(map), n);
    const std::size_t best = first_max(mag.data(), n);
    last_row = best / cols;
    last_col = best % cols;
    last_peak = mag[best];
    const std::size_t m = noise_hi - noise_lo + 1;
    const float* r = mag.data() + noise_lo;
    float noise = 0.0f;
    switch (noise_mode) {
      case DET_NOISE_MEAN: {
        noise = sum8(r, m) / static_cast<float>(m);
        break;
      }
      case DET_NOISE_MEDIAN: {
        // The upper middle value: by bit patterns when every magnitude is an ordinary
        // non-negative number (the same value a comparison sort puts there), else by
        // comparison.
        if (!select_nonneg(r, m, m / 2, &noise)) {
          std::memcpy(noise_buf.data(), r, m * sizeof(float));
          std::nth_element(noise_buf.data(), noise_buf.data() + m / 2, noise_buf.data() + m);
          noise = noise_buf[m / 2];
        }
        break;
      }
      case DET_NOISE_MIN:
        noise = *std::min_element(r, r + m);
        break;
      default:
        noise = *std::max_element(r, r + m);
        break;
    }
    last_noise = noise;
    last_stat = noise > 0.0f ? last_peak / noise : 0.0f;
    return threshold == 0.0f || last_stat > threshold;
  }

  // Writes results through emit(index, results slot); see detector_push.
  template <class R, class Emit>
  std::uint64_t push(const cf32_t* x, std::uint64_t len, R* results, std::uint64_t cap,
                     std::uint64_t* consumed_out, Emit emit) {
    std::uint64_t consumed = 0, found = 0;
    ring_t* rg = ring.get();
    if (cap == 0) {
      if (consumed_out) *consumed_out = 0;
      return 0;
    }
    do {
      // With nothing waiting, whole frames of the chunk are correlated where they
      // are, without passing through the ring; only a remainder is buffered.
      while (found < cap && ring_readable(rg) == 0 && len - consumed >= n) {
        const std::uint64_t k = C::execute(corr.get(), x + consumed, n, map, n);
        consumed += n;
        if (k != 0 && measure()) emit(results[found++]);
      }
      if (found == cap) break;
      const std::uint64_t room = ring_cap - ring_readable(rg);
      const std::uint64_t e = std::min(len - consumed, room);
      ring_write(rg, x + consumed, e);
      consumed += e;
      while (found < cap && ring_readable(rg) >= n) {
        const std::uint64_t k = C::execute(corr.get(), ring_peek(rg, n), n, map, n);
        ring_consume(rg, n);
        if (k == 0) continue;
        if (measure()) emit(results[found++]);
      }
      if (e == 0) break;
    } while (consumed < len && found < cap);
    if (consumed_out) *consumed_out = consumed;
    return found;
  }

  std::uint64_t state_size() const { return C::state_size(corr.get()) + 24 + 8 * ring_cap; }

  // Writes from the correlator's blob to the waiting samples; returns the offset after them.
  std::size_t put_common(std::uint8_t* buf) const {
    const std::size_t s = C::state_size(corr.get());
    C::get_state(corr.get(), buf + 16);
    std::size_t p = 16 + s;
    const std::uint64_t f = ring_readable(ring.get());
    kv::put_u64(buf + p, f);
    p += 8;
    const cf32_t* w = ring_peek(const_cast<ring_t*>(ring.get()), f);
    for (std::uint64_t i = 0; i < ring_cap; ++i) {
      const cf32_t v = i < f ? w[i] : cf32_t{0.0f, 0.0f};
      kv::put_f32(buf + p + 8 * i, v.re);
      kv::put_f32(buf + p + 8 * i + 4, v.im);
    }
    return p + 8 * ring_cap;
  }

  // Restores the correlator and the ring; returns the offset after the samples, or 0.
  // Every check comes before the first change, so a refused blob changes nothing.
  std::size_t set_common(const std::uint8_t* buf) {
    std::size_t p = 16 + C::state_size(corr.get());
    const std::uint64_t f = kv::get_u64(buf + p);
    if (f > ring_cap) return 0;
    if (C::set_state(corr.get(), buf + 16) != 0) return 0;
    p += 8;
    ring_t* rg = ring.get();
    ring_reset(rg);
    // A fresh ring at position 0: the waiting samples are written in blocks.
    cf32_t block[64];
    for (std::uint64_t i = 0; i < f; i += 64) {
      const std::uint64_t b = std::min<std::uint64_t>(64, f - i);
      for (std::uint64_t j = 0; j < b; ++j)
        block[j] = {kv::get_f32(buf + p + 8 * (i + j)), kv::get_f32(buf + p + 8 * (i + j) + 4)};
      ring_write(rg, block, b);
    }
    std::memset(static_cast<void*>(map), 0, n * sizeof(cf32_t));
    return p + 8 * ring_cap;
  }
};

}  // namespace

struct detector_t : Det<Corr1> {};
struct detector2d_t : Det<Corr2> {
  std::uint64_t ny = 0, nx = 0;
};

// ---------------------------------------------------------------- 1-D

detector_t* detector_create(const cf32_t* ref, std::uint64_t n, std::uint64_t dwell,
                            std::uint64_t noise_lo, std::uint64_t noise_hi,
                            std::int32_t noise_mode, float threshold, std::int32_t nthreads) {
  return kv::guard<detector_t*>(nullptr, [&]() -> detector_t* {
    if (!ref || n == 0 || n > kMaxFrame) return nullptr;
    auto d = std::make_unique<detector_t>();
    if (!d->init(n, noise_lo, noise_hi, noise_mode, threshold)) return nullptr;
    d->corr.reset(corr_create(ref, n, dwell, nthreads, 0));
    if (!d->corr) return nullptr;
    return d.release();
  });
}

void detector_destroy(detector_t* d) { delete d; }
void detector_reset(detector_t* d) { d->reset(); }

std::uint64_t detector_push(detector_t* d, const cf32_t* x, std::uint64_t len,
                            det_result_t* results, std::uint64_t cap, std::uint64_t* consumed) {
  return d->push(x, len, results, cap, consumed, [d](det_result_t& r) {
    r = {d->last_row, d->last_peak, d->last_noise, d->last_stat, 0};
  });
}

void detector_set_threshold(detector_t* d, float threshold) { d->threshold = threshold; }
std::uint64_t detector_n(const detector_t* d) { return d->n; }
std::uint64_t detector_dwell(const detector_t* d) { return corr_dwell(d->corr.get()); }
std::uint64_t detector_count(const detector_t* d) { return corr_count(d->corr.get()); }
std::uint64_t detector_ring_cap(const detector_t* d) { return d->ring_cap; }
std::uint64_t detector_noise_lo(const detector_t* d) { return d->noise_lo; }
std::uint64_t detector_noise_hi(const detector_t* d) { return d->noise_hi; }
std::int32_t detector_noise_mode(const detector_t* d) { return d->noise_mode; }
float detector_threshold(const detector_t* d) { return d->threshold; }
const cf32_t* detector_ref(const detector_t* d) { return corr_ref(d->corr.get()); }
const cf32_t* detector_last_map(const detector_t* d) { return d->last_map_valid ? d->map : nullptr; }
cf32_t* detector_map(detector_t* d) { return d->map; }
void detector_use_map(detector_t* d, cf32_t* buf) {
  if (buf != d->map) std::memcpy(buf, d->map, d->n * sizeof(cf32_t));
  d->map = buf;
}
bool detector_map_borrowed(const detector_t* d) { return d->map != d->own_map.data(); }
std::int64_t detector_last_lag(const detector_t* d) { return static_cast<std::int64_t>(d->last_row); }
float detector_last_peak(const detector_t* d) { return d->last_peak; }
float detector_last_noise(const detector_t* d) { return d->last_noise; }
float detector_last_stat(const detector_t* d) { return d->last_stat; }

std::uint64_t detector_state_size(const detector_t* d) { return 24 + d->state_size(); }

void detector_get_state(const detector_t* d, std::uint8_t* buf) {
  kv::state_put_header(buf, "DET1", kVersion, static_cast<std::uint32_t>(detector_state_size(d)));
  const std::size_t p = d->put_common(buf);
  kv::put_u64(buf + p, d->last_row);
  kv::put_f32(buf + p + 8, d->last_peak);
  kv::put_f32(buf + p + 12, d->last_noise);
  kv::put_f32(buf + p + 16, d->last_stat);
  kv::put_u32(buf + p + 20, static_cast<std::uint32_t>(d->last_map_valid));
}

int detector_set_state(detector_t* d, const std::uint8_t* buf) {
  if (!kv::state_check_header(buf, "DET1", kVersion,
                              static_cast<std::uint32_t>(detector_state_size(d))))
    return -4;
  const std::size_t p = d->set_common(buf);
  if (p == 0) return -4;
  d->last_row = kv::get_u64(buf + p);
  d->last_peak = kv::get_f32(buf + p + 8);
  d->last_noise = kv::get_f32(buf + p + 12);
  d->last_stat = kv::get_f32(buf + p + 16);
  d->last_map_valid = static_cast<std::int32_t>(kv::get_u32(buf + p + 20));
  return 0;
}

// ---------------------------------------------------------------- 2-D

detector2d_t* detector2d_create(const cf32_t* ref, std::uint64_t ny, std::uint64_t nx,
                                std::uint64_t dwell, std::uint64_t noise_lo,
                                std::uint64_t noise_hi, std::int32_t noise_mode, float threshold,
                                std::int32_t nthreads) {
  return kv::guard<detector2d_t*>(nullptr, [&]() -> detector2d_t* {
    if (!ref || ny == 0 || nx == 0 || ny > kMaxFrame || nx > kMaxFrame || ny * nx > kMaxFrame)
      return nullptr;
    auto d = std::make_unique<detector2d_t>();
    d->ny = ny;
    d->nx = nx;
    d->cols = nx;
    if (!d->init(ny * nx, noise_lo, noise_hi, noise_mode, threshold)) return nullptr;
    d->corr.reset(corr2d_create(ref, ny, nx, dwell, nthreads, 0, 0, -1));
    if (!d->corr) return nullptr;
    return d.release();
  });
}

void detector2d_destroy(detector2d_t* d) { delete d; }
void detector2d_reset(detector2d_t* d) { d->reset(); }

std::uint64_t detector2d_push(detector2d_t* d, const cf32_t* x, std::uint64_t len,
                              det_result2d_t* results, std::uint64_t cap,
                              std::uint64_t* consumed) {
  return d->push(x, len, results, cap, consumed, [d](det_result2d_t& r) {
    r = {d->last_row, d->last_col, d->last_peak, d->last_noise, d->last_stat,
         0};
  });
}

void detector2d_set_threshold(detector2d_t* d, float threshold) { d->threshold = threshold; }
std::uint64_t detector2d_ny(const detector2d_t* d) { return d->ny; }
std::uint64_t detector2d_nx(const detector2d_t* d) { return d->nx; }
std::uint64_t detector2d_n(const detector2d_t* d) { return d->n; }
std::uint64_t detector2d_dwell(const detector2d_t* d) { return corr2d_dwell(d->corr.get()); }
std::uint64_t detector2d_count(const detector2d_t* d) { return corr2d_count(d->corr.get()); }
std::uint64_t detector2d_ring_cap(const detector2d_t* d) { return d->ring_cap; }
std::uint64_t detector2d_noise_lo(const detector2d_t* d) { return d->noise_lo; }
std::uint64_t detector2d_noise_hi(const detector2d_t* d) { return d->noise_hi; }
std::int32_t detector2d_noise_mode(const detector2d_t* d) { return d->noise_mode; }
float detector2d_threshold(const detector2d_t* d) { return d->threshold; }
const cf32_t* detector2d_ref(const detector2d_t* d) { return corr2d_ref(d->corr.get()); }
const cf32_t* detector2d_last_map(const detector2d_t* d) {
  return d->last_map_valid ? d->map : nullptr;
}
cf32_t* detector2d_map(detector2d_t* d) { return d->map; }
void detector2d_use_map(detector2d_t* d, cf32_t* buf) {
  if (buf != d->map) std::memcpy(buf, d->map, d->n * sizeof(cf32_t));
  d->map = buf;
}
bool detector2d_map_borrowed(const detector2d_t* d) { return d->map != d->own_map.data(); }
std::uint64_t detector2d_last_row(const detector2d_t* d) { return d->last_row; }
std::uint64_t detector2d_last_col(const detector2d_t* d) { return d->last_col; }
float detector2d_last_peak(const detector2d_t* d) { return d->last_peak; }
float detector2d_last_noise(const detector2d_t* d) { return d->last_noise; }
float detector2d_last_stat(const detector2d_t* d) { return d->last_stat; }

std::uint64_t detector2d_state_size(const detector2d_t* d) { return 32 + d->state_size(); }

void detector2d_get_state(const detector2d_t* d, std::uint8_t* buf) {
  kv::state_put_header(buf, "DET2", kVersion, static_cast<std::uint32_t>(detector2d_state_size(d)));
  const std::size_t p = d->put_common(buf);
  kv::put_u64(buf + p, d->last_row);
  kv::put_u64(buf + p + 8, d->last_col);
  kv::put_f32(buf + p + 16, d->last_peak);
  kv::put_f32(buf + p + 20, d->last_noise);
  kv::put_f32(buf + p + 24, d->last_stat);
  kv::put_u32(buf + p + 28, static_cast<std::uint32_t>(d->last_map_valid));
}

int detector2d_set_state(detector2d_t* d, const std::uint8_t* buf) {
  if (!kv::state_check_header(buf, "DET2", kVersion,
                              static_cast<std::uint32_t>(detector2d_state_size(d))))
    return -4;
  const std::size_t p = d->set_common(buf);
  if (p == 0) return -4;
  d->last_row = kv::get_u64(buf + p);
  d->last_col = kv::get_u64(buf + p + 8);
  d->last_peak = kv::get_f32(buf + p + 16);
  d->last_noise = kv::get_f32(buf + p + 20);
  d->last_stat = kv::get_f32(buf + p + 24);
  d->last_map_valid = static_cast<std::int32_t>(kv::get_u32(buf + p + 28));
  return 0;
}
