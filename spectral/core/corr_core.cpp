/*
 * Implements the 1-D and 2-D integrate-and-dump correlators. Creation copies the reference,
 * transforms it once and conjugates it, so each frame needs only a forward transform and a
 * multiply-accumulate into acc. On the dwell-th frame, execute optionally zero-pads the
 * accumulated spectrum, inverse-transforms it, scales it, copies at most cap values out and resets
 * for the next dwell. For the 2-D type, creation fixes one of three execute paths: a per-row
 * time-domain sum, row-wise 1-D transforms, or a full 2-D transform. get_state and set_state
 * serialize only count and acc, behind a header.
 */
#include "spectral/core/corr_core.h"

#include <cstddef>
#include <cstring>
#include <memory>

#include "common/core/aligned.h"
#include "common/core/guard.h"
#include "common/core/owned.h"
#include "common/core/state_header.h"
#include "spectral/core/fft.h"

namespace {

using Fft = kv::owned<fft_state_t, fft_destroy>;
using Fft2d = kv::owned<fft2d_state_t, fft2d_destroy>;
using Buf = kv::AlignedBuf<cf32_t>;

// Blob tags, checked by set_state so that a 1-D blob is refused by a 2-D correlator and the other
// way round.
constexpr char kTag1[] = "CORR";
constexpr char kTag2[] = "CR2D";
constexpr std::uint16_t kVersion = 1;

#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__)
// With GCC on x86-64, each marked loop gets an AVX2 version and a default version, chosen at load
// time; elsewhere the macro is empty.
#define KV_CORR_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define KV_CORR_CLONES
#endif

// acc[k] += a[k] * b[k] over n complex values, in float32 (no fused multiply-add).
KV_CORR_CLONES
void cmac(float* __restrict acc, const float* __restrict a, const float* __restrict b,
          std::size_t n) {
  // Arrays are interleaved re,im floats, and acc must not overlap a or b. Example: a = 1+2i, b =
  // 3-1i adds re 3-(2)(-1) = 5 and im -1+6 = 5.
  for (std::size_t k = 0; k < n; ++k) {
    const float ar = a[2 * k], ai = a[2 * k + 1], br = b[2 * k], bi = b[2 * k + 1];
    acc[2 * k] += ar * br - ai * bi;
    acc[2 * k + 1] += ar * bi + ai * br;
  }
}

KV_CORR_CLONES
void scale(float* __restrict x, std::size_t n_floats, float s) {
  // Callers pass 2*k to cover k complex values.
  for (std::size_t i = 0; i < n_floats; ++i) x[i] *= s;
}

// Conjugating the reference spectrum once at creation turns each frame's plain multiply into a
// cross-correlation.
void conj_inplace(cf32_t* x, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) x[i].im = -x[i].im;
}

// Zero-pads an N-bin spectrum s to n2 >= N bins: the low half of the bins at the
// start, the high half at the end, an even N's Nyquist bin split in two halves
// between both sides. With n2 == N the spectrum is copied unchanged.
void pad_spectrum(const cf32_t* s, std::size_t N, cf32_t* out, std::size_t n2) {
  if (n2 == N) {
    std::memcpy(out, s, N * sizeof(cf32_t));
    return;
  }
  // Zeroing first matters because only the low and high parts are written below.
  std::memset(out, 0, n2 * sizeof(cf32_t));
  // Example N=4, n2=8: out[0..1] = s[0..1], out[7] = s[3], and out[2] = out[6] = s[2]/2. With N=3,
  // n2=5: out[0..1] = s[0..1], out[4] = s[2].
  const std::size_t h = N / 2;
  for (std::size_t j = 0; j <= h; ++j) out[j] = s[j];
  for (std::size_t j = h + 1; j < N; ++j) out[n2 - N + j] = s[j];
  if (N % 2 == 0) {
    const cf32_t half{s[h].re * 0.5f, s[h].im * 0.5f};
    out[h] = half;
    out[n2 - h] = half;
  }
}

// Each complex value takes 8 bytes, real then imaginary; get_acc reads the same layout.
void put_acc(std::uint8_t* p, const cf32_t* acc, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    kv::put_f32(p + 8 * i, acc[i].re);
    kv::put_f32(p + 8 * i + 4, acc[i].im);
  }
}
void get_acc(const std::uint8_t* p, cf32_t* acc, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) acc[i] = {kv::get_f32(p + 8 * i), kv::get_f32(p + 8 * i + 4)};
}

}  // namespace

// ref is kept only for corr_ref. acc is the n-bin cross-spectrum summed over count frames. padded
// is allocated only when n_out != n, and scratch (n_out values) receives the inverse when the
// caller's cap is too small.
struct corr_t {
  Fft fwd, inv;
  Buf ref, ref_spec, frame_spec, acc, padded, scratch;
  std::uint64_t n = 0, n_out = 0, dwell = 0, count = 0;
};

corr_t* corr_create(const cf32_t* ref, std::uint64_t ref_len, std::uint64_t dwell,
                    std::int32_t nthreads, std::uint64_t n_out) {
  return kv::guard<corr_t*>(nullptr, [&]() -> corr_t* {
    if (ref_len == 0 || !ref || dwell == 0) return nullptr;
    // Zero selects the native length n.
    if (n_out == 0) n_out = ref_len;
    if (n_out < ref_len || n_out > (std::uint64_t{1} << 40)) return nullptr;
    // Held in a unique_ptr so that every early null return frees whatever was already built.
    auto c = std::make_unique<corr_t>();
    c->n = ref_len;
    c->n_out = n_out;
    c->dwell = dwell;
    // Forward transform of length n (direction -1), inverse of length n_out (direction +1).
    c->fwd.reset(fft_create(ref_len, -1, nthreads));
    c->inv.reset(fft_create(n_out, 1, nthreads));
    if (!c->fwd || !c->inv) return nullptr;
    c->ref = Buf(ref_len, false);
    std::memcpy(c->ref.data(), ref, ref_len * sizeof(cf32_t));
    c->ref_spec = Buf(ref_len);
    c->frame_spec = Buf(ref_len);
    c->acc = Buf(ref_len);
    if (n_out != ref_len) c->padded = Buf(n_out);
    c->scratch = Buf(n_out);
    // The reference spectrum must be complete; a short write refuses creation.
    if (fft_execute_cf32(c->fwd.get(), ref, ref_len, c->ref_spec.data(), ref_len) != ref_len)
      return nullptr;
    conj_inplace(c->ref_spec.data(), ref_len);
    return c.release();
  });
}

void corr_destroy(corr_t* c) { delete c; }

void corr_reset(corr_t* c) {
  std::memset(static_cast<void*>(c->acc.data()), 0, c->n * sizeof(cf32_t));
  c->count = 0;
}

std::uint64_t corr_execute(corr_t* c, const cf32_t* x, std::uint64_t x_len, cf32_t* out,
                           std::uint64_t cap) {
  const std::size_t n = c->n;
  // A short frame is refused before anything changes, so count does not advance.
  if (x_len < n) return 0;
  fft_execute_cf32(c->fwd.get(), x, n, c->frame_spec.data(), n);
  cmac(reinterpret_cast<float*>(c->acc.data()), reinterpret_cast<const float*>(c->frame_spec.data()),
       reinterpret_cast<const float*>(c->ref_spec.data()), n);
  // Frames before the dwell-th one only accumulate and report 0.
  if (++c->count != c->dwell) return 0;
  const std::size_t m = c->n_out;
  const cf32_t* src = c->acc.data();
  if (m != n) {
    pad_spectrum(c->acc.data(), n, c->padded.data(), m);
    src = c->padded.data();
  }
  // Example m=8, cap=3: the inverse goes to scratch, only 6 floats are scaled, and 3 values are
  // copied to out, so out need only hold cap values.
  cf32_t* dst = cap >= m ? out : c->scratch.data();
  fft_execute_cf32(c->inv.get(), src, m, dst, m);
  const std::size_t k = cap < m ? cap : m;
  // The divisor is the frame length n even when padded to m, so padding does not alter the scale.
  scale(reinterpret_cast<float*>(dst), 2 * k, 1.0f / static_cast<float>(n));
  if (dst != out) std::memcpy(out, dst, k * sizeof(cf32_t));
  // Zeroes acc and count so the next dwell starts fresh.
  corr_reset(c);
  return k;
}

std::uint64_t corr_max_out(const corr_t* c) { return c->n_out; }
std::uint64_t corr_n(const corr_t* c) { return c->n; }
std::uint64_t corr_n_out(const corr_t* c) { return c->n_out; }
std::uint64_t corr_dwell(const corr_t* c) { return c->dwell; }
std::uint64_t corr_count(const corr_t* c) { return c->count; }
const cf32_t* corr_ref(const corr_t* c) { return c->ref.data(); }

// 16-byte header, the u64 count at offset 16, then n values of 8 bytes from offset 24. Example:
// n=4 gives 56 bytes.
std::uint64_t corr_state_size(const corr_t* c) { return 24 + 8 * c->n; }

void corr_get_state(const corr_t* c, std::uint8_t* buf) {
  kv::state_put_header(buf, kTag1, kVersion, static_cast<std::uint32_t>(corr_state_size(c)));
  kv::put_u64(buf + 16, c->count);
  put_acc(buf + 24, c->acc.data(), c->n);
}

// The header must carry this object's own size, so a blob from another n is refused with nothing
// changed.
int corr_set_state(corr_t* c, const std::uint8_t* buf) {
  if (!kv::state_check_header(buf, kTag1, kVersion, static_cast<std::uint32_t>(corr_state_size(c))))
    return -4;
  c->count = kv::get_u64(buf + 16);
  get_acc(buf + 24, c->acc.data(), c->n);
  return 0;
}

// ---------------------------------------------------------------- 2-D

struct corr2d_t {
  // fwd2/inv2 serve the full 2-D path and fwd1/inv1 the row-wise path; row_pad, col_buf and
  // col_pad are allocated only when decoupled.
  Fft2d fwd2, inv2;
  Fft fwd1, inv1;
  Buf ref, ref_spec, row_spec, ref_row, frame_spec, acc, padded, row_pad, col_buf, col_pad,
      scratch;
  // single_row: the reference is zero past row 0 and ny_out == ny. decoupled: the full path with a
  // larger output grid.
  bool single_row = false, decoupled = false;
  std::uint64_t ny = 0, nx = 0, n = 0, ny_out = 0, nx_out = 0, n_out = 0, dwell = 0, count = 0;
  // Negative means the whole map; otherwise the one lag reported per row.
  std::int32_t col_out = -1;
};

corr2d_t* corr2d_create(const cf32_t* ref, std::uint64_t ny, std::uint64_t nx,
                        std::uint64_t dwell, std::int32_t nthreads, std::uint64_t ny_out,
                        std::uint64_t nx_out, std::int32_t col_out) {
  return kv::guard<corr2d_t*>(nullptr, [&]() -> corr2d_t* {
    if (ny == 0 || nx == 0 || !ref || dwell == 0) return nullptr;
    constexpr std::uint64_t kMax = std::uint64_t{1} << 40;
    if (ny > kMax || nx > kMax || ny * nx > kMax) return nullptr;
    if (ny_out == 0) ny_out = ny;
    if (nx_out == 0) nx_out = nx;
    if (ny_out < ny || nx_out < nx || ny_out > kMax || nx_out > kMax || ny_out * nx_out > kMax)
      return nullptr;
    auto c = std::make_unique<corr2d_t>();
    c->ny = ny;
    c->nx = nx;
    c->n = ny * nx;
    c->ny_out = ny_out;
    c->nx_out = nx_out;
    c->dwell = dwell;
    c->col_out = col_out;
    bool rest_zero = true;
    for (std::uint64_t i = nx; i < ny * nx && rest_zero; ++i)
      rest_zero = ref[i].re == 0.0f && ref[i].im == 0.0f;  // a NaN compares unequal
    // nx_out may still differ here; each row is then padded on its own.
    c->single_row = ny_out == ny && rest_zero;
    // A single lag needs the row-wise case at native width, with col_out inside the row.
    if (col_out >= 0 && !(c->single_row && nx_out == nx && static_cast<std::uint64_t>(col_out) < nx))
      return nullptr;
    const std::size_t n = c->n;
    c->ref = Buf(n, false);
    std::memcpy(c->ref.data(), ref, n * sizeof(cf32_t));
    c->frame_spec = Buf(n);
    c->acc = Buf(n);
    if (c->single_row) {
      c->fwd1.reset(fft_create(nx, -1, nthreads));
      c->inv1.reset(fft_create(nx_out, 1, nthreads));
      if (!c->fwd1 || !c->inv1) return nullptr;
      c->row_spec = Buf(nx);
      fft_execute_cf32(c->fwd1.get(), ref, nx, c->row_spec.data(), nx);
      conj_inplace(c->row_spec.data(), nx);
      if (nx_out != nx) c->padded = Buf(ny * nx_out);
    } else {
      c->fwd2.reset(fft2d_create(ny, nx, -1, nthreads));
      c->inv2.reset(fft2d_create(ny_out, nx_out, 1, nthreads));
      if (!c->fwd2 || !c->inv2) return nullptr;
      c->ref_spec = Buf(n);
      fft2d_execute_cf32(c->fwd2.get(), ref, n, c->ref_spec.data(), n);
      conj_inplace(c->ref_spec.data(), n);
      // Set when either output dimension grows.
      c->decoupled = ny_out != ny || nx_out != nx;
      if (c->decoupled) {
        c->padded = Buf(ny_out * nx_out);
        c->row_pad = Buf(ny * nx_out);
        c->col_buf = Buf(ny);
        c->col_pad = Buf(ny_out);
      }
    }
    c->n_out = ny_out * nx_out;
    if (col_out >= 0) {
      // Single-lag mode outputs ny values, one per row, and scratch is sized to match.
      c->n_out = ny;
      c->ref_row = Buf(nx);
      // The conjugated time-domain row 0, used by the direct per-row sum.
      for (std::uint64_t p = 0; p < nx; ++p) c->ref_row[p] = {ref[p].re, -ref[p].im};
    }
    c->scratch = Buf(c->n_out);
    return c.release();
  });
}

void corr2d_destroy(corr2d_t* c) { delete c; }

void corr2d_reset(corr2d_t* c) {
  std::memset(static_cast<void*>(c->acc.data()), 0, c->n * sizeof(cf32_t));
  c->count = 0;
}

std::uint64_t corr2d_execute(corr2d_t* c, const cf32_t* x, std::uint64_t x_len, cf32_t* out,
                             std::uint64_t cap) {
  const std::size_t ny = c->ny, nx = c->nx, n = c->n, m = c->n_out;
  if (x_len < n) return 0;
  cf32_t* acc = c->acc.data();
  // acc[i] gathers sum_p x[i][(col+p) mod nx] * conj(ref[p]). Only acc[0..ny-1] is used, and it
  // holds lag values, not spectra.
  if (c->col_out >= 0) {
    const std::size_t col = static_cast<std::size_t>(c->col_out);
    for (std::size_t i = 0; i < ny; ++i) {
      const cf32_t* row = x + i * nx;
      float sr = 0.0f, si = 0.0f;
      for (std::size_t p = 0; p < nx; ++p) {
        std::size_t q = col + p;
        // One subtraction is enough, because col and p are both below nx. Example: nx=4, col=3,
        // p=2 gives q=1.
        if (q >= nx) q -= nx;
        const cf32_t a = row[q], b = c->ref_row[p];
        sr += a.re * b.re - a.im * b.im;
        si += a.re * b.im + a.im * b.re;
      }
      acc[i].re += sr;
      acc[i].im += si;
    }
  } else if (c->single_row) {
    // Every row is correlated with the same row-0 spectrum, so acc holds one cross-spectrum per
    // row.
    for (std::size_t i = 0; i < ny; ++i) {
      fft_execute_cf32(c->fwd1.get(), x + i * nx, nx, c->frame_spec.data() + i * nx, nx);
      cmac(reinterpret_cast<float*>(acc + i * nx),
           reinterpret_cast<const float*>(c->frame_spec.data() + i * nx),
           reinterpret_cast<const float*>(c->row_spec.data()), nx);
    }
  } else {
    fft2d_execute_cf32(c->fwd2.get(), x, n, c->frame_spec.data(), n);
    cmac(reinterpret_cast<float*>(acc), reinterpret_cast<const float*>(c->frame_spec.data()),
         reinterpret_cast<const float*>(c->ref_spec.data()), n);
  }
  if (++c->count != c->dwell) return 0;
  cf32_t* dst = cap >= m ? out : c->scratch.data();
  if (c->col_out >= 0) {
    // The time-domain sums need no inverse transform and no scaling.
    std::memcpy(dst, acc, ny * sizeof(cf32_t));
  } else if (c->single_row) {
    const std::size_t nxo = c->nx_out;
    for (std::size_t i = 0; i < ny; ++i) {
      const cf32_t* src = acc + i * nx;
      if (nxo != nx) {
        pad_spectrum(src, nx, c->padded.data() + i * nxo, nxo);
        src = c->padded.data() + i * nxo;
      }
      // Rows are written to dst at a stride of nxo.
      fft_execute_cf32(c->inv1.get(), src, nxo, dst + i * nxo, nxo);
    }
    // Each row went through a length-nx transform on its own, so the divisor is nx, not n.
    scale(reinterpret_cast<float*>(dst), 2 * m, 1.0f / static_cast<float>(nx));
  } else {
    const cf32_t* src = acc;
    if (c->decoupled) {
      const std::size_t nyo = c->ny_out, nxo = c->nx_out;
      // pad_spectrum works on contiguous data, so rows are padded to nxo first. Then each column
      // of that ny x nxo grid is gathered into col_buf, padded to nyo and scattered back at a
      // stride of nxo. Example: 2x2 becomes 2x4, then 4x4.
      for (std::size_t i = 0; i < ny; ++i)
        pad_spectrum(acc + i * nx, nx, c->row_pad.data() + i * nxo, nxo);
      for (std::size_t col = 0; col < nxo; ++col) {
        for (std::size_t i = 0; i < ny; ++i) c->col_buf[i] = c->row_pad[i * nxo + col];
        pad_spectrum(c->col_buf.data(), ny, c->col_pad.data(), nyo);
        for (std::size_t i = 0; i < nyo; ++i) c->padded[i * nxo + col] = c->col_pad[i];
      }
      src = c->padded.data();
    }
    fft2d_execute_cf32(c->inv2.get(), src, m, dst, m);
    // The divisor is the native size ny*nx, as in the 1-D case.
    scale(reinterpret_cast<float*>(dst), 2 * m, 1.0f / static_cast<float>(n));
  }
  const std::size_t k = cap < m ? cap : m;
  if (dst != out) std::memcpy(out, dst, k * sizeof(cf32_t));
  corr2d_reset(c);
  return k;
}

std::uint64_t corr2d_max_out(const corr2d_t* c) { return c->n_out; }
std::uint64_t corr2d_ny(const corr2d_t* c) { return c->ny; }
std::uint64_t corr2d_nx(const corr2d_t* c) { return c->nx; }
std::uint64_t corr2d_n(const corr2d_t* c) { return c->n; }
std::uint64_t corr2d_ny_out(const corr2d_t* c) { return c->ny_out; }
std::uint64_t corr2d_nx_out(const corr2d_t* c) { return c->nx_out; }
std::uint64_t corr2d_dwell(const corr2d_t* c) { return c->dwell; }
std::uint64_t corr2d_count(const corr2d_t* c) { return c->count; }
std::int32_t corr2d_col_out(const corr2d_t* c) { return c->col_out; }
bool corr2d_single_row(const corr2d_t* c) { return c->single_row; }
const cf32_t* corr2d_ref(const corr2d_t* c) { return c->ref.data(); }

// Same layout as the 1-D blob, with n = ny*nx.
std::uint64_t corr2d_state_size(const corr2d_t* c) { return 24 + 8 * c->n; }

void corr2d_get_state(const corr2d_t* c, std::uint8_t* buf) {
  kv::state_put_header(buf, kTag2, kVersion, static_cast<std::uint32_t>(corr2d_state_size(c)));
  kv::put_u64(buf + 16, c->count);
  put_acc(buf + 24, c->acc.data(), c->n);
}

int corr2d_set_state(corr2d_t* c, const std::uint8_t* buf) {
  if (!kv::state_check_header(buf, kTag2, kVersion,
                              static_cast<std::uint32_t>(corr2d_state_size(c))))
    return -4;
  c->count = kv::get_u64(buf + 16);
  get_acc(buf + 24, c->acc.data(), c->n);
  return 0;
}
