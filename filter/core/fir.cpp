#include "filter/core/fir.h"

#include <cstddef>
#include <cstring>
#include <memory>

#include "common/core/aligned.h"
#include "common/core/guard.h"
#include "common/core/state_header.h"

namespace {

constexpr char kTag[] = "FIR_";
constexpr std::uint16_t kVersion = 1;

// Complex taps filter a block in passes of at most kChunk samples: the work buffer
// stays a few tens of kilobytes (cache-resident) however long the caller's block is.
constexpr std::uint64_t kChunk = 4096;
// Outputs per register block of the widest kernel: the kernels read up to this
// many samples past the last input, into a zero tail of the work buffer.
constexpr std::uint64_t kMaxBlock = 64;

// The kernels compute whole register blocks of outputs. For output i of a block
// starting at work-buffer sample b, sum_m g[m] s[b + i + m] with g the taps in
// reverse order: each tap is broadcast and multiplied into a contiguous run of
// samples, so the accumulators stay in registers across all taps and no
// horizontal reduction is needed. The loops are plain C++ for the vectoriser.
//
// Real taps read interleaved floats (a tap scales I and Q alike), so they run on
// the caller's samples directly; complex taps read separate I and Q planes of the
// work buffer, so the complex multiply-accumulate needs no lane shuffles either.

template <bool Fma>
inline __attribute__((always_inline)) float madd(float a, float b, float c) {
  if constexpr (Fma)
    return __builtin_fmaf(a, b, c);
  else
    return a * b + c;
}

// B complex outputs per block; nblk blocks from sample 0 of s; out interleaved.
template <int B, bool Fma>
inline __attribute__((always_inline)) void real_blocks(const float* __restrict g, std::size_t n,
                                                       const float* __restrict s,
                                                       float* __restrict out, std::size_t nblk) {
  constexpr int W = 2 * B;
  for (std::size_t b = 0; b < nblk; ++b) {
    float a[W] = {};
    const float* sb = s + b * W;
    for (std::size_t m = 0; m < n; ++m) {
      const float gm = g[m];
      const float* p = sb + 2 * m;
      for (int j = 0; j < W; ++j) a[j] = madd<Fma>(gm, p[j], a[j]);
    }
    for (int j = 0; j < W; ++j) out[b * W + j] = a[j];
  }
}

// gr, gi: tap planes (reversed); sr, si: sample planes.
template <int B, bool Fma>
inline __attribute__((always_inline)) void complex_blocks(const float* __restrict gr,
                                                          const float* __restrict gi, std::size_t n,
                                                          const float* __restrict sr,
                                                          const float* __restrict si,
                                                          float* __restrict out, std::size_t nblk) {
  for (std::size_t b = 0; b < nblk; ++b) {
    float ar[B] = {}, ai[B] = {};
    const float* pr0 = sr + b * B;
    const float* pi0 = si + b * B;
    for (std::size_t m = 0; m < n; ++m) {
      const float hr = gr[m], hi = gi[m], nhi = -gi[m];
      const float* pr = pr0 + m;
      const float* pi = pi0 + m;
      for (int j = 0; j < B; ++j) {
        ar[j] = madd<Fma>(hr, pr[j], ar[j]);
        ai[j] = madd<Fma>(hr, pi[j], ai[j]);
      }
      for (int j = 0; j < B; ++j) {
        ar[j] = madd<Fma>(nhi, pi[j], ar[j]);
        ai[j] = madd<Fma>(hi, pr[j], ai[j]);
      }
    }
    float* o = out + 2 * B * b;
    for (int j = 0; j < B; ++j) {
      o[2 * j] = ar[j];
      o[2 * j + 1] = ai[j];
    }
  }
}

using real_fn = void (*)(const float*, std::size_t, const float*, float*, std::size_t);
using complex_fn = void (*)(const float*, const float*, std::size_t, const float*, const float*,
                            float*, std::size_t);

// The baseline build (SSE2 on x86-64): 16 outputs in eight 4-lane accumulators for
// real taps; 24 for complex taps (at 16 the compiler unrolls the short loop
// completely and then vectorises it only in part).
void real_default(const float* g, std::size_t n, const float* s, float* out, std::size_t nblk) {
  real_blocks<16, false>(g, n, s, out, nblk);
}
void complex_default(const float* gr, const float* gi, std::size_t n, const float* sr,
                     const float* si, float* out, std::size_t nblk) {
  complex_blocks<24, false>(gr, gi, n, sr, si, out, nblk);
}

#if defined(__GNUC__) && defined(__x86_64__)
#define KV_FIR_X86 1
// AVX2 with FMA: 32 outputs in eight 8-lane accumulators, fused multiply-adds
// (the last bits differ from the baseline build's separate multiply and add).
__attribute__((target("avx2,fma"))) void real_avx2(const float* g, std::size_t n, const float* s,
                                                   float* out, std::size_t nblk) {
  real_blocks<32, true>(g, n, s, out, nblk);
}
__attribute__((target("avx2,fma"))) void complex_avx2(const float* gr, const float* gi,
                                                      std::size_t n, const float* sr,
                                                      const float* si, float* out,
                                                      std::size_t nblk) {
  complex_blocks<32, true>(gr, gi, n, sr, si, out, nblk);
}
// AVX-512: 64 outputs in eight 16-lane accumulators.
__attribute__((target("avx512f"))) void real_avx512(const float* g, std::size_t n, const float* s,
                                                    float* out, std::size_t nblk) {
  real_blocks<64, true>(g, n, s, out, nblk);
}
__attribute__((target("avx512f"))) void complex_avx512(const float* gr, const float* gi,
                                                       std::size_t n, const float* sr,
                                                       const float* si, float* out,
                                                       std::size_t nblk) {
  complex_blocks<64, true>(gr, gi, n, sr, si, out, nblk);
}
#endif

struct Kernel {
  real_fn real;
  complex_fn cplx;
  // Outputs per register block of each path, <= kMaxBlock.
  std::uint64_t real_block, cplx_block;
  const char* name;
};

const Kernel kKernels[] = {
    {real_default, complex_default, 16, 24, "default"},
#ifdef KV_FIR_X86
    {real_avx2, complex_avx2, 32, 32, "avx2+fma"},
    {real_avx512, complex_avx512, 64, 64, "avx512f"},
#endif
};
constexpr int kNumKernels = sizeof kKernels / sizeof kKernels[0];

bool isa_supported(int isa) {
  if (isa < 0 || isa >= kNumKernels) return false;
#ifdef KV_FIR_X86
  __builtin_cpu_init();
  if (isa == FIR_ISA_AVX2) return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  if (isa == FIR_ISA_AVX512) return __builtin_cpu_supports("avx512f");
#endif
  return true;
}

int best_isa() {
  for (int isa = kNumKernels - 1; isa > 0; --isa)
    if (isa_supported(isa)) return isa;
  return FIR_ISA_DEFAULT;
}

}  // namespace

// taps: reversed taps, n floats (real) or an I plane and a Q plane of n each
// (complex). work: scratch_cap samples, interleaved (real) or as an I plane then
// a Q plane of scratch_cap floats each (complex); its first n - 1 samples are the
// delay line, oldest first, followed by the samples being filtered and a tail of
// at least kMaxBlock samples that the register blocks may read past their end.
struct fir_t {
  kv::AlignedBuf<float> taps;
  kv::AlignedBuf<float> work;
  std::uint64_t scratch_cap = 0;
  std::uint64_t n = 0;
  bool real = false;
  int isa = FIR_ISA_DEFAULT;
};

namespace {

float* plane_re(fir_t* f) { return f->work.data(); }
float* plane_im(fir_t* f) { return f->work.data() + f->scratch_cap; }
const float* plane_re(const fir_t* f) { return f->work.data(); }
const float* plane_im(const fir_t* f) { return f->work.data() + f->scratch_cap; }

// Delay sample i (0 = oldest) as a complex64 pair.
cf32_t delay_at(const fir_t* f, std::uint64_t i) {
  if (f->real) return {f->work[2 * i], f->work[2 * i + 1]};
  return {plane_re(f)[i], plane_im(f)[i]};
}
void set_delay_at(fir_t* f, std::uint64_t i, cf32_t v) {
  if (f->real) {
    f->work[2 * i] = v.re;
    f->work[2 * i + 1] = v.im;
  } else {
    plane_re(f)[i] = v.re;
    plane_im(f)[i] = v.im;
  }
}

// A work buffer of cap samples holding the current delay line; false when memory
// runs out (the record is then unchanged).
bool grow(fir_t* f, std::uint64_t cap) {
  return kv::guard(false, [&] {
    kv::AlignedBuf<float> w(2 * cap);
    const std::uint64_t d = f->n - 1;
    if (f->real) {
      std::memcpy(w.data(), f->work.data(), 2 * d * sizeof(float));
    } else {
      std::memcpy(w.data(), plane_re(f), d * sizeof(float));
      std::memcpy(w.data() + cap, plane_im(f), d * sizeof(float));
    }
    f->work = std::move(w);
    f->scratch_cap = cap;
    return true;
  });
}

template <class Fill>
fir_t* create(std::uint64_t n, bool real, Fill fill) {
  // The blob's total size is a 32-bit field.
  if (n == 0 || n > (UINT32_MAX - 8) / 8) return nullptr;
  return kv::guard<fir_t*>(nullptr, [&] {
    auto f = std::make_unique<fir_t>();
    f->n = n;
    f->real = real;
    f->taps = kv::AlignedBuf<float>(real ? n : 2 * n);
    fill(f->taps.data());
    // Real taps: the delay line, the first outputs' windows or the last block's,
    // and the tail; complex taps: grown per block up to one pass.
    f->scratch_cap = real ? 2 * (n - 1) + 2 * kMaxBlock : (n - 1) + kMaxBlock;
    f->work = kv::AlignedBuf<float>(2 * f->scratch_cap);
    f->isa = best_isa();
    return f.release();
  });
}

}  // namespace

fir_t* fir_create(const cf32_t* taps, std::uint64_t n) {
  if (!taps) return nullptr;
  return create(n, false, [&](float* g) {
    for (std::uint64_t m = 0; m < n; ++m) {
      g[m] = taps[n - 1 - m].re;
      g[n + m] = taps[n - 1 - m].im;
    }
  });
}

fir_t* fir_create_real(const float* taps, std::uint64_t n) {
  if (!taps) return nullptr;
  return create(n, true, [&](float* g) {
    for (std::uint64_t m = 0; m < n; ++m) g[m] = taps[n - 1 - m];
  });
}

void fir_destroy(fir_t* fir) { delete fir; }

void fir_reset(fir_t* fir) {
  for (std::uint64_t i = 0; i + 1 < fir->n; ++i) set_delay_at(fir, i, {0.0f, 0.0f});
}

namespace {

// Real taps read the caller's samples in place wherever an output's window lies
// inside the block; only the first n - 1 outputs (whose windows reach into the
// delay line) and the last partial register block go through the work buffer.
void execute_real(fir_t* fir, const cf32_t* x, std::uint64_t n_in, cf32_t* out) {
  const Kernel& k = kKernels[fir->isa];
  const std::uint64_t d = fir->n - 1, block = k.real_block;
  const std::size_t n = fir->n;
  const float* g = fir->taps.data();
  const float* xf = reinterpret_cast<const float*>(x);
  float* o = reinterpret_cast<float*>(out);
  float* s = fir->work.data();
  float tail[2 * kMaxBlock];
  // Runs `count` outputs from window start w (floats), the last partial block
  // through `tail`; w must be readable for a whole block past its last window.
  auto run = [&](const float* w, float* dst, std::uint64_t count) {
    const std::uint64_t full = count / block, rest = count % block;
    k.real(g, n, w, dst, full);
    if (rest) {
      k.real(g, n, w + 2 * full * block, tail, 1);
      std::memcpy(dst + 2 * full * block, tail, rest * sizeof(cf32_t));
    }
  };
  const std::uint64_t head = n_in < d ? n_in : d;
  if (head) {
    std::memcpy(s + 2 * d, xf, 2 * head * sizeof(float));
    run(s, o, head);
  }
  const std::uint64_t body = n_in - head;
  const std::uint64_t full = body / block, rest = body % block;
  if (full) k.real(g, n, xf + 2 * (head - d), o + 2 * head, full);
  // The delay line: the last d inputs, older ones kept when the block is short.
  if (n_in >= d)
    std::memcpy(s, xf + 2 * (n_in - d), 2 * d * sizeof(float));
  else
    std::memmove(s, s + 2 * n_in, 2 * d * sizeof(float));
  if (rest) {
    // The last rest outputs' windows, d + rest samples, after the delay line.
    std::memcpy(s + 2 * d, xf + 2 * (n_in - rest - d), 2 * (d + rest) * sizeof(float));
    k.real(g, n, s + 2 * d, tail, 1);
    std::memcpy(o + 2 * (n_in - rest), tail, rest * sizeof(cf32_t));
  }
}

}  // namespace

std::uint64_t fir_execute(fir_t* fir, const cf32_t* x, std::uint64_t n_in, cf32_t* out) {
  if (!fir || !x || !out || n_in == 0) return 0;
  if (fir->real) {
    execute_real(fir, x, n_in, out);
    return n_in;
  }
  const std::uint64_t d = fir->n - 1;
  const std::uint64_t want = d + (n_in < kChunk ? n_in : kChunk) + kMaxBlock;
  if (fir->scratch_cap < want && !grow(fir, want)) return 0;
  const Kernel& k = kKernels[fir->isa];
  const std::uint64_t chunk_max = fir->scratch_cap - d - kMaxBlock;
  const std::uint64_t block = k.cplx_block;
  const std::size_t n = fir->n;
  const float* gr = fir->taps.data();
  const float* gi = gr + n;
  float* sr = plane_re(fir);
  float* si = plane_im(fir);
  float* o = reinterpret_cast<float*>(out);
  float tail[2 * kMaxBlock];
  for (std::uint64_t done = 0; done < n_in;) {
    const std::uint64_t c = n_in - done < chunk_max ? n_in - done : chunk_max;
    const std::uint64_t full = c / block, rest = c % block;
    float* oc = o + 2 * done;
    const cf32_t* xc = x + done;
    for (std::uint64_t i = 0; i < c; ++i) {
      sr[d + i] = xc[i].re;
      si[d + i] = xc[i].im;
    }
    k.cplx(gr, gi, n, sr, si, oc, full);
    if (rest) {
      const std::uint64_t b = full * block;
      k.cplx(gr, gi, n, sr + b, si + b, tail, 1);
      std::memcpy(oc + 2 * b, tail, rest * sizeof(cf32_t));
    }
    std::memmove(sr, sr + c, d * sizeof(float));
    std::memmove(si, si + c, d * sizeof(float));
    done += c;
  }
  return n_in;
}

std::uint64_t fir_num_taps(const fir_t* fir) { return fir->n; }
bool fir_is_real(const fir_t* fir) { return fir->real; }

void fir_taps_real(const fir_t* fir, float* taps) {
  for (std::uint64_t m = 0; m < fir->n; ++m) taps[m] = fir->taps[fir->n - 1 - m];
}
void fir_taps_complex(const fir_t* fir, cf32_t* taps) {
  for (std::uint64_t m = 0; m < fir->n; ++m)
    taps[m] = {fir->taps[fir->n - 1 - m], fir->taps[2 * fir->n - 1 - m]};
}

std::uint64_t fir_scratch_capacity(const fir_t* fir) { return fir->scratch_cap; }

const char* fir_isa_name(const fir_t* fir) { return kKernels[fir->isa].name; }

int fir_select_isa(fir_t* fir, int isa) {
  if (!isa_supported(isa)) return -1;
  fir->isa = isa;
  return 0;
}

std::uint64_t fir_state_size(const fir_t* fir) { return fir->n < 2 ? 16 : 8 + 8 * fir->n; }

void fir_get_state(const fir_t* fir, std::uint8_t* buf) {
  kv::state_put_header(buf, kTag, kVersion, static_cast<std::uint32_t>(fir_state_size(fir)));
  std::uint8_t* p = buf + kv::kStateHeaderSize;
  for (std::uint64_t i = 0; i + 1 < fir->n; ++i, p += 8) {
    const cf32_t v = delay_at(fir, i);
    kv::put_f32(p, v.re);
    kv::put_f32(p + 4, v.im);
  }
}

int fir_set_state(fir_t* fir, const std::uint8_t* buf) {
  if (!kv::state_check_header(buf, kTag, kVersion, static_cast<std::uint32_t>(fir_state_size(fir))))
    return -4;
  const std::uint8_t* p = buf + kv::kStateHeaderSize;
  for (std::uint64_t i = 0; i + 1 < fir->n; ++i, p += 8)
    set_delay_at(fir, i, {kv::get_f32(p), kv::get_f32(p + 4)});
  return 0;
}
