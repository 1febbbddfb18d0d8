#include "corvel/core/pulse.h"

#include <cmath>
#include <new>
#include <vector>

#include "common/core/guard.h"

std::uint64_t rrc_num_taps(std::uint32_t sps, std::uint32_t span) {
  if (sps == 0 || span == 0) return 0;
  return 2ull * sps * span + 1;
}

std::uint64_t rrc_design(double beta, std::uint32_t sps, std::uint32_t span, float* taps,
                         std::uint64_t capacity) {
  const std::uint64_t n = rrc_num_taps(sps, span);
  // A negative roll-off has no meaning and would divide 0 by 0 where
  // (4 beta t)^2 = 1, so it is refused like a non-finite one.
  if (n == 0 || n > capacity || taps == nullptr || !(beta >= 0.0) || !std::isfinite(beta)) return 0;
  const double pi = 3.14159265358979323846;
  const double half = static_cast<double>(sps) * span;
  double energy = 0.0;
  for (std::uint64_t j = 0; j < n; ++j) {
    const double t = (static_cast<double>(j) - half) / sps;
    double h;
    if (std::fabs(t) < 1e-9) {
      h = 1.0 + beta * (4.0 / pi - 1.0);
    } else if (beta > 0.0 && std::fabs(std::fabs(t) - 1.0 / (4.0 * beta)) < 1e-9) {
      h = beta / std::sqrt(2.0) *
          ((1.0 + 2.0 / pi) * std::sin(pi / (4.0 * beta)) + (1.0 - 2.0 / pi) * std::cos(pi / (4.0 * beta)));
    } else {
      const double q = 4.0 * beta * t;
      h = (std::sin(pi * t * (1.0 - beta)) + 4.0 * beta * t * std::cos(pi * t * (1.0 + beta))) /
          (pi * t * (1.0 - q * q));
    }
    taps[j] = static_cast<float>(h);
    energy += h * h;
  }
  const double scale = energy > 0.0 ? 1.0 / std::sqrt(energy) : 1.0;
  for (std::uint64_t j = 0; j < n; ++j) taps[j] = static_cast<float>(taps[j] * scale);
  return n;
}

// Direct form: a ring of the last L zero-stuffed inputs, written twice (at w and
// w + L) so the window newest-first is the contiguous run ring[w .. w + L).
struct pulse_fir_t {
  std::vector<float> h;
  std::vector<cf32_t> ring;
  std::uint64_t w = 0;
  std::uint32_t sps = 1;
};

pulse_fir_t* pulse_fir_create(const float* taps, std::uint64_t n, std::uint32_t sps) {
  if (taps == nullptr || n == 0 || sps == 0) return nullptr;
  return kv::guard<pulse_fir_t*>(nullptr, [&] {
    auto* f = new pulse_fir_t;
    f->h.assign(taps, taps + n);
    f->ring.assign(2 * n, cf32_t{0.0f, 0.0f});
    f->sps = sps;
    return f;
  });
}

void pulse_fir_destroy(pulse_fir_t* f) { delete f; }

std::uint64_t pulse_fir_run(pulse_fir_t* f, const cf32_t* sym, std::uint32_t pos, cf32_t* out,
                            std::uint64_t n) {
  const std::uint64_t L = f->h.size();
  const float* h = f->h.data();
  cf32_t* ring = f->ring.data();
  std::uint64_t used = 0;
  for (std::uint64_t i = 0; i < n; ++i) {
    const cf32_t x = pos == 0 ? sym[used++] : cf32_t{0.0f, 0.0f};
    if (++pos == f->sps) pos = 0;
    f->w = f->w == 0 ? L - 1 : f->w - 1;
    ring[f->w] = x;
    ring[f->w + L] = x;
    const cf32_t* win = ring + f->w;
    float re = 0.0f, im = 0.0f;
    for (std::uint64_t j = 0; j < L; ++j) {
      re = re + h[j] * win[j].re;
      im = im + h[j] * win[j].im;
    }
    out[i] = {re, im};
  }
  return used;
}

// Polyphase form: phase i's taps h[i], h[i + sps], ... (M of them, zero-padded)
// against a ring of the last M symbols, newest first, written twice like the
// direct form's.
struct polyphase_t {
  std::vector<float> h;  // sps phases of M taps, phase-major
  std::vector<cf32_t> ring;
  std::uint64_t M = 1;
  std::uint64_t w = 0;
  std::uint32_t acc = 0;
  std::uint32_t inc = 0;
  std::uint32_t shift = 32;  // phase index = acc >> shift (0 when sps is 1)
};

polyphase_t* polyphase_create(const float* taps, std::uint64_t n, std::uint32_t sps) {
  if (taps == nullptr || n == 0 || sps == 0 || (sps & (sps - 1)) != 0) return nullptr;
  return kv::guard<polyphase_t*>(nullptr, [&] {
    auto* p = new polyphase_t;
    p->M = (n + sps - 1) / sps;
    p->h.assign(static_cast<std::size_t>(p->M) * sps, 0.0f);
    for (std::uint32_t i = 0; i < sps; ++i)
      for (std::uint64_t m = 0; m < p->M && i + m * sps < n; ++m) p->h[i * p->M + m] = taps[i + m * sps];
    p->ring.assign(2 * p->M, cf32_t{0.0f, 0.0f});
    std::uint32_t lg = 0;
    while ((1u << lg) < sps) ++lg;
    p->inc = sps == 1 ? 0u : static_cast<std::uint32_t>((1ull << 32) / sps);
    p->shift = 32 - lg;
    return p;
  });
}

void polyphase_destroy(polyphase_t* p) { delete p; }

std::uint64_t polyphase_run(polyphase_t* p, const cf32_t* sym, cf32_t* out, std::uint64_t n) {
  const std::uint64_t M = p->M;
  cf32_t* ring = p->ring.data();
  std::uint64_t used = 0;
  for (std::uint64_t i = 0; i < n; ++i) {
    if (p->acc == 0) {
      p->w = p->w == 0 ? M - 1 : p->w - 1;
      ring[p->w] = sym[used];
      ring[p->w + M] = sym[used];
      ++used;
    }
    const std::uint32_t phase = p->shift >= 32 ? 0u : p->acc >> p->shift;
    const float* h = p->h.data() + phase * M;
    const cf32_t* win = ring + p->w;
    float re = 0.0f, im = 0.0f;
    for (std::uint64_t m = 0; m < M; ++m) {
      re = re + h[m] * win[m].re;
      im = im + h[m] * win[m].im;
    }
    out[i] = {re, im};
    p->acc += p->inc;
  }
  return used;
}
