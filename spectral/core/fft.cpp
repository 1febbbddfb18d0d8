#include "spectral/core/fft.h"

#include <fftw3.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>

#include "common/core/aligned.h"
#include "common/core/guard.h"
#include "common/core/owned.h"
#include "fft_wisdom.h"  // generated: kFftWisdom64, kFftWisdom32

namespace {

// FFTW's timing-based planners pick a different plan from run to run, and with
// it different rounding. 1-D plans therefore come from the wisdom measured once
// at build time (kFftWisdom*, imported at start) and are made only when that
// wisdom covers the problem; every other problem is planned by the estimating
// planner, which is deterministic. Either way one build always picks the same plan.
constexpr unsigned kPlanFlags = FFTW_ESTIMATE | FFTW_PRESERVE_INPUT;
constexpr unsigned kWisdomFlags = FFTW_MEASURE | FFTW_PRESERVE_INPUT | FFTW_WISDOM_ONLY;
// The in-place strip transforms of the 2-D column pass.
constexpr unsigned kStripWisdomFlags = FFTW_MEASURE | FFTW_WISDOM_ONLY;

using Plan64 = kv::owned<fftw_plan_s, fftw_destroy_plan>;
using Plan32 = kv::owned<fftwf_plan_s, fftwf_destroy_plan>;

// New-array execution needs the alignment the plan was made with; every
// planning buffer here is 64-byte aligned, so FFTW sees alignment 0.
bool aligned64(const void* p) { return fftw_alignment_of((double*)p) == 0; }
bool aligned32(const void* p) { return fftwf_alignment_of((float*)p) == 0; }

fftw_complex* c64(cf64_t* p) { return reinterpret_cast<fftw_complex*>(p); }
fftwf_complex* c32(cf32_t* p) { return reinterpret_cast<fftwf_complex*>(p); }

int direction(std::int32_t sign) { return sign < 0 ? FFTW_FORWARD : FFTW_BACKWARD; }

bool fits_int(std::uint64_t v) { return v >= 1 && v <= static_cast<std::uint64_t>(INT_MAX); }

// FFTW ends the process when one of its own allocations fails: it has no error
// return and no allocator hook, and some of its algorithms (those for large prime
// factors) allocate at every execution as well as at planning. An engine therefore
// makes sure first that the address space it is about to claim is there: its own
// buffers, plus a bound on what FFTW takes for each plan, reserved in one
// allocation (never touched) and released at once, before any buffer is made or any
// plan is asked for.
//
// The bound, in elements of the plan's precision, for a length L whose largest
// prime factor is P: 4 L + 10 P. Measured peaks of FFTW 3.3 (planning and
// execution together) are about 1 element per point for lengths of small factors,
// 2 for 127 * 9721, 5 for 2 * 1000003 and 6 to 7.3 for primes up to 10^7, where
// the prime-length algorithm recurses on p - 1.
std::uint64_t largest_prime_factor(std::uint64_t v) {
  std::uint64_t p = 1;
  for (std::uint64_t f = 2; f * f <= v; f += f == 2 ? 1 : 2)
    while (v % f == 0) {
      p = f;
      v /= f;
    }
  return v > 1 ? v : p;
}
std::uint64_t fftw_elements(std::uint64_t len) { return 4 * len + 10 * largest_prime_factor(len); }

// True when `bytes` (saturated on overflow) can be allocated now.
bool room_for(std::uint64_t bytes) {
  if (bytes == UINT64_MAX || bytes > static_cast<std::uint64_t>(PTRDIFF_MAX)) return false;
  void* p = std::malloc(static_cast<std::size_t>(bytes));
  if (!p) return false;
  std::free(p);
  return true;
}

// a * b, saturating at UINT64_MAX.
std::uint64_t mul_sat(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r;
  return __builtin_mul_overflow(a, b, &r) ? UINT64_MAX : r;
}
std::uint64_t add_sat(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r;
  return __builtin_add_overflow(a, b, &r) ? UINT64_MAX : r;
}

void widen(const cf32_t* __restrict in, cf64_t* __restrict out, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    out[i].re = in[i].re;
    out[i].im = in[i].im;
  }
}
void narrow(const cf64_t* __restrict in, cf32_t* __restrict out, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    out[i].re = static_cast<float>(in[i].re);
    out[i].im = static_cast<float>(in[i].im);
  }
}
// Rounds doubles to float precision in place: the non-eligible CF32 2-D path
// narrows its grid to float between the row and the column pass.
void round_to_float(cf64_t* p, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    p[i].re = static_cast<float>(p[i].re);
    p[i].im = static_cast<float>(p[i].im);
  }
}
template <class T>
void scale_ints(const T* __restrict in, std::size_t samples, float k, float* __restrict out) {
  for (std::size_t i = 0; i < 2 * samples; ++i) out[i] = static_cast<float>(in[i]) * k;
}
template <class T>
void scale_ints_wide(const T* __restrict in, std::size_t samples, double k,
                     double* __restrict out) {
  for (std::size_t i = 0; i < 2 * samples; ++i) out[i] = static_cast<double>(in[i]) * k;
}

void exec(fftw_plan_s* p, const cf64_t* in, cf64_t* out) {
  fftw_execute_dft(p, c64(const_cast<cf64_t*>(in)), c64(out));
}
void exec(fftwf_plan_s* p, const cf32_t* in, cf32_t* out) {
  fftwf_execute_dft(p, c32(const_cast<cf32_t*>(in)), c32(out));
}
bool aligned(const cf64_t* p) { return aligned64(p); }
bool aligned(const cf32_t* p) { return aligned32(p); }

fftw_plan_s* plan_1d(std::size_t n, cf64_t* in, cf64_t* out, int dir) {
  int len = static_cast<int>(n);
  fftw_plan_s* p = fftw_plan_dft_1d(len, c64(in), c64(out), dir, kWisdomFlags);
  return p ? p : fftw_plan_dft_1d(len, c64(in), c64(out), dir, kPlanFlags);
}
fftwf_plan_s* plan_1d(std::size_t n, cf32_t* in, cf32_t* out, int dir) {
  int len = static_cast<int>(n);
  fftwf_plan_s* p = fftwf_plan_dft_1d(len, c32(in), c32(out), dir, kWisdomFlags);
  return p ? p : fftwf_plan_dft_1d(len, c32(in), c32(out), dir, kPlanFlags);
}

// One precision's 1-D transform: an out-of-place plan over `len` samples made
// on two aligned staging buffers, run on caller memory when alignment allows
// and through the staging buffers otherwise. The same plan serves every call,
// so a result does not depend on where the caller's arrays happen to sit.
// Staging is never read before it is written, so it is not zeroed: a large
// engine costs no page touches until it is used.
template <class T, class Plan>
struct Stage {
  Plan plan;
  kv::AlignedBuf<T> in, out;
  std::size_t len = 0;

  bool make(std::size_t n, int dir) {
    len = n;
    in = kv::AlignedBuf<T>(n, false);
    out = kv::AlignedBuf<T>(n, false);
    plan.reset(plan_1d(n, in.data(), out.data(), dir));
    return plan != nullptr;
  }

  void run(const T* src, T* dst) {
    const T* s = src;
    if (!aligned(src) || src == dst) {
      if (src != in.data()) std::memcpy(in.data(), src, len * sizeof(T));
      s = in.data();
    }
    T* d = aligned(dst) && s != dst ? dst : out.data();
    exec(plan.get(), s, d);
    if (d != dst) std::memcpy(dst, d, len * sizeof(T));
  }
};
using Stage64 = Stage<cf64_t, Plan64>;
using Stage32 = Stage<cf32_t, Plan32>;

// Columns per strip of the column pass: one strip row is two cache lines.
template <class T>
constexpr std::size_t kStripCols = 128 / sizeof(T);

// A 2-D transform of one precision.
//
// Grids the build-time wisdom covers (powers of two 16 ... 1024 on both sides) run
// one FFTW 2-D plan measured at build time. Every other grid runs a row pass (one
// multi-transform plan over the contiguous rows) and a column pass in strips: the
// next few columns of every row are copied side by side into a small strip buffer
// that stays in cache, the strip's columns are transformed there together by one
// plan (SIMD across neighbouring columns, no transpose), and the strip is copied
// back. The strip plan's shape depends on ny alone, so the wisdom covers it for
// the usual heights. Either way each engine always runs the same plans.
template <class T, class Plan>
struct Grid {
  Plan rows, cols, whole;
  kv::AlignedBuf<T> in, work, strip;
  std::size_t ny = 0, nx = 0, len = 0, bw = 0;

  template <class Many, class Whole, class Raw>
  bool make(std::size_t y, std::size_t x, int dir, Many many, Whole plan_2d, Raw*) {
    ny = y;
    nx = x;
    len = y * x;
    bw = std::min(kStripCols<T>, x);
    in = kv::AlignedBuf<T>(len, false);
    work = kv::AlignedBuf<T>(len, false);
    // Zeroed, so that no lane of it is ever read uninitialised: the last strip of a
    // grid whose width is not a multiple of the strip's fills only its first columns,
    // the others keep what the previous strip left there, and each column's transform
    // reads its own column only.
    strip = kv::AlignedBuf<T>(y * bw);
    int ix = static_cast<int>(x), iy = static_cast<int>(y), ib = static_cast<int>(bw);
    auto* pin = reinterpret_cast<Raw*>(in.data());
    auto* pwork = reinterpret_cast<Raw*>(work.data());
    auto* pstrip = reinterpret_cast<Raw*>(strip.data());
    rows.reset(many(1, &ix, iy, pin, nullptr, 1, ix, pwork, nullptr, 1, ix, dir, kPlanFlags));
    cols.reset(many(1, &iy, ib, pstrip, nullptr, ib, 1, pstrip, nullptr, ib, 1, dir,
                    kStripWisdomFlags));
    if (!cols)
      cols.reset(many(1, &iy, ib, pstrip, nullptr, ib, 1, pstrip, nullptr, ib, 1, dir,
                      FFTW_ESTIMATE));
    whole.reset(plan_2d(iy, ix, pin, pwork, dir, kWisdomFlags));
    return rows && cols;
  }

  // Row pass of a full grid at src into dst (aligned, not src).
  void row_pass(const T* src, T* dst) {
    const T* s = src;
    if (!aligned(src)) {
      std::memcpy(in.data(), src, len * sizeof(T));
      s = in.data();
    }
    exec(rows.get(), s, dst);
  }
  // Column pass of the grid g, in place, strip by strip.
  void column_pass(T* g) {
    T* st = strip.data();
    for (std::size_t j0 = 0; j0 < nx; j0 += bw) {
      const std::size_t b = std::min(bw, nx - j0);
      for (std::size_t r = 0; r < ny; ++r) std::memcpy(st + r * bw, g + r * nx + j0, b * sizeof(T));
      exec(cols.get(), st, st);
      for (std::size_t r = 0; r < ny; ++r) std::memcpy(g + r * nx + j0, st + r * bw, b * sizeof(T));
    }
  }
  void run(const T* src, T* dst) {
    const T* s = src;
    if (!aligned(src) || src == dst) {
      if (src != in.data()) std::memcpy(in.data(), src, len * sizeof(T));
      s = in.data();
    }
    T* d = aligned(dst) ? dst : work.data();
    if (whole) {
      exec(whole.get(), s, d);
    } else {
      exec(rows.get(), s, d);
      column_pass(d);
    }
    if (d != dst) std::memcpy(dst, d, len * sizeof(T));
  }
};

// Scratch destination for calls whose capacity is below the transform size.
template <class T>
T* scratch_of(std::unique_ptr<cf64_t[]>& scratch, std::size_t n) {
  if (!scratch) {
    scratch.reset(new (std::nothrow) cf64_t[n]());
    if (!scratch) return nullptr;
  }
  return reinterpret_cast<T*>(scratch.get());
}

// The shared bounded-output frame of every execute: pick the destination,
// let `body` fill n samples there, copy back what the caller has room for.
template <class T, class Body>
std::uint64_t bounded(std::unique_ptr<cf64_t[]>& scratch, std::size_t n, T* out,
                      std::uint64_t cap, Body&& body) {
  T* dst = cap >= n ? out : scratch_of<T>(scratch, n);
  if (!dst) return 0;
  body(dst);
  if (dst == out) return n;
  std::memcpy(out, dst, cap * sizeof(T));
  return cap;
}

// Gives the transform a full frame: a short input is zero-padded in the
// staging buffer instead of being read past its end.
template <class T>
const T* full_frame(const T* in, std::uint64_t in_len, std::size_t n, T* staging) {
  if (in_len >= n) return in;
  std::memcpy(staging, in, in_len * sizeof(T));
  std::memset(static_cast<void*>(staging + in_len), 0, (n - in_len) * sizeof(T));
  return staging;
}

template <class T>
void copy_prefix(const T* in, std::uint64_t in_len, std::size_t n, T* dst) {
  std::size_t m = std::min<std::uint64_t>(in_len, n);
  if (dst != in && m) std::memmove(dst, in, m * sizeof(T));
}

// The CF32 transform of m <= len samples zero-padded to len: the single-precision
// plan when the length is eligible, else widened through the double plan.
void run_cf32(Stage32& p32, Stage64& p64, bool simd, const cf32_t* src,
              std::size_t m, std::size_t len, cf32_t* dst) {
  if (simd) {
    p32.run(full_frame(src, m, len, p32.in.data()), dst);
    return;
  }
  widen(src, p64.in.data(), m);
  std::memset(static_cast<void*>(p64.in.data() + m), 0, (len - m) * sizeof(cf64_t));
  fftw_execute_dft(p64.plan.get(), c64(p64.in.data()), c64(p64.out.data()));
  narrow(p64.out.data(), dst, len);
}

}  // namespace

struct fft_state_t {
  std::size_t n = 0;
  std::int32_t sign = -1;
  bool simd = false;
  Stage64 p64;  // double path: CF64, and CF32/integer of non-eligible lengths
  Stage32 p32;  // single-precision path, eligible lengths only
  std::unique_ptr<cf64_t[]> scratch;

  // CF32 transform of the m <= n samples at src, zero-padded to n, into dst,
  // by the path this length uses.
  void run32(const cf32_t* src, std::size_t m, cf32_t* dst) { run_cf32(p32, p64, simd, src, m, n, dst); }
};

struct fft2d_state_t {
  std::size_t ny = 0, nx = 0, len = 0;
  std::int32_t sign = -1;
  bool simd = false;
  Grid<cf64_t, Plan64> p64;
  Grid<cf32_t, Plan32> p32;
  std::unique_ptr<cf64_t[]> scratch;

  // CF32 transform of m <= len samples zero-padded to the full grid.
  void run32(const cf32_t* src, std::size_t m, cf32_t* dst) {
    if (simd) {
      p32.run(full_frame(src, m, len, p32.in.data()), dst);
      return;
    }
    // Double row and column passes, the grid narrowed to float between them.
    widen(src, p64.in.data(), m);
    std::memset(static_cast<void*>(p64.in.data() + m), 0, (len - m) * sizeof(cf64_t));
    p64.row_pass(p64.in.data(), p64.work.data());
    round_to_float(p64.work.data(), len);
    p64.column_pass(p64.work.data());
    narrow(p64.work.data(), dst, len);
  }
};

bool fft_simd_eligible(std::uint64_t len) {
  if (len < 16 || len % 16 != 0) return false;
  for (std::uint64_t f : {2u, 3u, 5u})
    while (len % f == 0) len /= f;
  return len == 1;
}

void fft_library_init() {
  static std::once_flag once;
  std::call_once(once, [] {
    fftw_make_planner_thread_safe();
    fftwf_make_planner_thread_safe();
    // Wisdom of another FFTW build (a mismatched library) is refused by FFTW
    // itself; the engines then plan in estimate mode only.
    if (kFftWisdom64[0]) fftw_import_wisdom_from_string(kFftWisdom64);
    if (kFftWisdom32[0]) fftwf_import_wisdom_from_string(kFftWisdom32);
  });
}

fft_state_t* fft_create(std::uint64_t n, std::int32_t sign, std::int32_t /*nthreads*/) {
  return kv::guard<fft_state_t*>(nullptr, [&]() -> fft_state_t* {
    if (!fits_int(n)) return nullptr;
    // Double path: two staging buffers and the plan; single-precision path (eligible
    // lengths): the same in complex64. Without room for both, the double path alone.
    const std::uint64_t elems = add_sat(mul_sat(n, 2), fftw_elements(n));
    const std::uint64_t need64 = mul_sat(elems, sizeof(cf64_t));
    const std::uint64_t need32 = mul_sat(elems, sizeof(cf32_t));
    bool simd = fft_simd_eligible(n);
    if (simd && !room_for(add_sat(need64, need32))) simd = false;
    if (!simd && !room_for(need64)) return nullptr;
    fft_library_init();
    auto e = std::make_unique<fft_state_t>();
    e->n = n;
    e->sign = sign;
    int dir = direction(sign);
    if (!e->p64.make(n, dir)) return nullptr;
    if (simd) {
      // A single-precision plan that cannot be made leaves the double path in charge.
      try {
        e->simd = e->p32.make(n, dir);
      } catch (const std::bad_alloc&) {
        e->simd = false;
      }
      if (!e->simd) e->p32 = Stage32{};
    }
    return e.release();
  });
}

void fft_destroy(fft_state_t* e) { delete e; }
std::uint64_t fft_max_out(const fft_state_t* e) { return e->n; }
std::uint64_t fft_len(const fft_state_t* e) { return e->n; }
std::int32_t fft_sign(const fft_state_t* e) { return e->sign; }
bool fft_uses_simd(const fft_state_t* e) { return e->simd; }

std::uint64_t fft_execute_cf64(fft_state_t* e, const cf64_t* in, std::uint64_t in_len,
                               cf64_t* out, std::uint64_t cap) {
  return bounded(e->scratch, e->n, out, cap, [&](cf64_t* dst) {
    e->p64.run(full_frame(in, in_len, e->n, e->p64.in.data()), dst);
  });
}

std::uint64_t fft_execute_cf32(fft_state_t* e, const cf32_t* in, std::uint64_t in_len,
                               cf32_t* out, std::uint64_t cap) {
  return bounded(e->scratch, e->n, out, cap, [&](cf32_t* dst) {
    e->run32(in, std::min<std::uint64_t>(in_len, e->n), dst);
  });
}

std::uint64_t fft_execute_inplace_cf64(fft_state_t* e, const cf64_t* in, std::uint64_t in_len,
                                       cf64_t* out, std::uint64_t cap) {
  return bounded(e->scratch, e->n, out, cap, [&](cf64_t* dst) {
    copy_prefix(in, in_len, e->n, dst);
    e->p64.run(dst, dst);
  });
}

std::uint64_t fft_execute_inplace_cf32(fft_state_t* e, const cf32_t* in, std::uint64_t in_len,
                                       cf32_t* out, std::uint64_t cap) {
  return bounded(e->scratch, e->n, out, cap, [&](cf32_t* dst) {
    copy_prefix(in, in_len, e->n, dst);
    e->run32(dst, e->n, dst);
  });
}

namespace {
// Integer I/Q straight into the staging buffer of the path in use: no
// intermediate float array.
template <class T>
std::uint64_t execute_int(fft_state_t* e, const T* in, std::uint64_t in_values, cf32_t* out,
                          float scale) {
  std::size_t n = e->n;
  std::size_t m = std::min<std::uint64_t>(in_values / 2, n);
  if (e->simd) {
    float* st = reinterpret_cast<float*>(e->p32.in.data());
    scale_ints(in, m, scale, st);
    std::memset(st + 2 * m, 0, (n - m) * sizeof(cf32_t));
    e->p32.run(e->p32.in.data(), out);
  } else {
    double* st = reinterpret_cast<double*>(e->p64.in.data());
    scale_ints_wide(in, m, static_cast<double>(scale), st);
    std::memset(st + 2 * m, 0, (n - m) * sizeof(cf64_t));
    fftw_execute_dft(e->p64.plan.get(), c64(e->p64.in.data()), c64(e->p64.out.data()));
    narrow(e->p64.out.data(), out, n);
  }
  return n;
}
}  // namespace

std::uint64_t fft_execute_ci16(fft_state_t* e, const std::int16_t* in, std::uint64_t in_values,
                               cf32_t* out) {
  return execute_int(e, in, in_values, out, 1.0f / 32768.0f);
}

std::uint64_t fft_execute_ci8(fft_state_t* e, const std::int8_t* in, std::uint64_t in_values,
                              cf32_t* out) {
  return execute_int(e, in, in_values, out, 1.0f / 128.0f);
}

fft2d_state_t* fft2d_create(std::uint64_t ny, std::uint64_t nx, std::int32_t sign,
                            std::int32_t /*nthreads*/) {
  return kv::guard<fft2d_state_t*>(nullptr, [&]() -> fft2d_state_t* {
    if (!fits_int(ny) || !fits_int(nx) || ny * nx > static_cast<std::uint64_t>(INT_MAX))
      return nullptr;
    // Two grid buffers and a strip (at most a grid) per precision, a grid's worth for
    // what a 2-D plan may hold, and FFTW's share for a row and a column plan.
    const std::uint64_t elems = add_sat(mul_sat(ny * nx, 4), fftw_elements(nx) + fftw_elements(ny));
    const std::uint64_t need64 = mul_sat(elems, sizeof(cf64_t));
    const std::uint64_t need32 = mul_sat(elems, sizeof(cf32_t));
    bool simd = fft_simd_eligible(ny) && fft_simd_eligible(nx);
    if (simd && !room_for(add_sat(need64, need32))) simd = false;
    if (!simd && !room_for(need64)) return nullptr;
    fft_library_init();
    auto e = std::make_unique<fft2d_state_t>();
    e->ny = ny;
    e->nx = nx;
    e->len = ny * nx;
    e->sign = sign;
    int dir = direction(sign);
    if (!e->p64.make(ny, nx, dir, fftw_plan_many_dft, fftw_plan_dft_2d, static_cast<fftw_complex*>(nullptr)))
      return nullptr;
    if (simd) {
      // A single-precision grid that cannot be made leaves the double path in charge.
      try {
        e->simd = e->p32.make(ny, nx, dir, fftwf_plan_many_dft, fftwf_plan_dft_2d, static_cast<fftwf_complex*>(nullptr));
      } catch (const std::bad_alloc&) {
        e->simd = false;
      }
      if (!e->simd) e->p32 = Grid<cf32_t, Plan32>{};
    }
    return e.release();
  });
}

void fft2d_destroy(fft2d_state_t* e) { delete e; }
std::uint64_t fft2d_max_out(const fft2d_state_t* e) { return e->len; }
std::uint64_t fft2d_ny(const fft2d_state_t* e) { return e->ny; }
std::uint64_t fft2d_nx(const fft2d_state_t* e) { return e->nx; }
std::int32_t fft2d_sign(const fft2d_state_t* e) { return e->sign; }
bool fft2d_uses_simd(const fft2d_state_t* e) { return e->simd; }
bool fft2d_uses_whole_plan(const fft2d_state_t* e, bool single) {
  return single ? e->simd && e->p32.whole != nullptr : e->p64.whole != nullptr;
}

std::uint64_t fft2d_execute_cf64(fft2d_state_t* e, const cf64_t* in, std::uint64_t in_len,
                                 cf64_t* out, std::uint64_t cap) {
  return bounded(e->scratch, e->len, out, cap, [&](cf64_t* dst) {
    e->p64.run(full_frame(in, in_len, e->len, e->p64.in.data()), dst);
  });
}

std::uint64_t fft2d_execute_cf32(fft2d_state_t* e, const cf32_t* in, std::uint64_t in_len,
                                 cf32_t* out, std::uint64_t cap) {
  return bounded(e->scratch, e->len, out, cap, [&](cf32_t* dst) {
    e->run32(in, std::min<std::uint64_t>(in_len, e->len), dst);
  });
}

std::uint64_t fft2d_execute_inplace_cf64(fft2d_state_t* e, const cf64_t* in,
                                         std::uint64_t in_len, cf64_t* out, std::uint64_t cap) {
  return bounded(e->scratch, e->len, out, cap, [&](cf64_t* dst) {
    copy_prefix(in, in_len, e->len, dst);
    e->p64.run(dst, dst);
  });
}

std::uint64_t fft2d_execute_inplace_cf32(fft2d_state_t* e, const cf32_t* in,
                                         std::uint64_t in_len, cf32_t* out, std::uint64_t cap) {
  return bounded(e->scratch, e->len, out, cap, [&](cf32_t* dst) {
    copy_prefix(in, in_len, e->len, dst);
    e->run32(dst, e->len, dst);
  });
}
