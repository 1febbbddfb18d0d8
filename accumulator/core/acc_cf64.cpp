#include "accumulator/core/acc_cf64.h"

#include <cstddef>
#include <memory>

#include "common/core/guard.h"
#include "common/core/state_header.h"

struct acc_cf64_t {
  cf64_t acc{0.0, 0.0};
};

namespace {

constexpr char kTag[] = "ACCC";
constexpr std::uint16_t kVersion = 1;
constexpr std::uint64_t kStateBytes = kv::kStateHeaderSize + 16;

// Blocks of kLanes or more samples are summed in kLanes interleaved complex
// partial sums (lane k takes samples k, k + kLanes, ... of the whole groups),
// folded pairwise (lane k + 4 into lane k, then + 2, + 1); the remaining samples
// are added in order. Real and imaginary parts sit side by side, so the lanes are
// 16 doubles: four AVX (eight SSE) additions in flight. The order is fixed here,
// not by the instruction set: with FMA contraction off every clone gives the
// same bits.
constexpr std::size_t kLanes = 8;

#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__)
#define KV_SUM_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define KV_SUM_CLONES
#endif

// The block sum from zero.
KV_SUM_CLONES
cf64_t block_sum(const cf64_t* __restrict x, std::size_t n) {
  double re = 0.0, im = 0.0;
  std::size_t i = 0;
  if (n >= kLanes) {
    double p[2 * kLanes] = {};
    for (; i + kLanes <= n; i += kLanes)
      for (std::size_t k = 0; k < kLanes; ++k) {
        p[2 * k] += x[i + k].re;
        p[2 * k + 1] += x[i + k].im;
      }
    for (std::size_t w = kLanes / 2; w > 0; w /= 2)
      for (std::size_t k = 0; k < 2 * w; ++k) p[k] += p[k + 2 * w];
    re = p[0];
    im = p[1];
  }
  for (; i < n; ++i) {
    re += x[i].re;
    im += x[i].im;
  }
  return {re, im};
}

}  // namespace

acc_cf64_t* acc_cf64_create(cf64_t initial) {
  return kv::guard<acc_cf64_t*>(nullptr, [&] {
    auto a = std::make_unique<acc_cf64_t>();
    a->acc = initial;
    return a.release();
  });
}

void acc_cf64_destroy(acc_cf64_t* a) { delete a; }

void acc_cf64_reset(acc_cf64_t* a) { a->acc = {0.0, 0.0}; }

void acc_cf64_step(acc_cf64_t* a, cf64_t x) {
  a->acc.re += x.re;
  a->acc.im += x.im;
}

void acc_cf64_steps(acc_cf64_t* a, const cf64_t* x, std::uint64_t len) {
  // Adding a zero block sum would turn a total of -0.0 into +0.0.
  if (len == 0) return;
  acc_cf64_step(a, block_sum(x, static_cast<std::size_t>(len)));
}

// Strictly in order: each product goes straight into the total. Real and
// imaginary parts are independent chains, which one SSE2 register carries.
void acc_cf64_madd(acc_cf64_t* a, const cf64_t* x, std::uint64_t x_len, const float* h,
                   std::uint64_t h_len) {
  const std::uint64_t n = x_len < h_len ? x_len : h_len;
  double re = a->acc.re, im = a->acc.im;
  for (std::uint64_t i = 0; i < n; ++i) {
    const double w = static_cast<double>(h[i]);
    re += x[i].re * w;
    im += x[i].im * w;
  }
  a->acc = {re, im};
}

void acc_cf64_add2d(acc_cf64_t* a, const cf64_t* x, std::uint64_t len) {
  acc_cf64_steps(a, x, len);
}

cf64_t acc_cf64_get(const acc_cf64_t* a) { return a->acc; }

void acc_cf64_set(acc_cf64_t* a, cf64_t v) { a->acc = v; }

cf64_t acc_cf64_dump(acc_cf64_t* a) {
  const cf64_t v = a->acc;
  a->acc = {0.0, 0.0};
  return v;
}

std::uint64_t acc_cf64_state_size(const acc_cf64_t*) { return kStateBytes; }

void acc_cf64_get_state(const acc_cf64_t* a, std::uint8_t* buf) {
  kv::state_put_header(buf, kTag, kVersion, static_cast<std::uint32_t>(kStateBytes));
  kv::put_f64(buf + kv::kStateHeaderSize, a->acc.re);
  kv::put_f64(buf + kv::kStateHeaderSize + 8, a->acc.im);
}

int acc_cf64_set_state(acc_cf64_t* a, const std::uint8_t* buf) {
  if (!kv::state_check_header(buf, kTag, kVersion, static_cast<std::uint32_t>(kStateBytes)))
    return -4;
  a->acc = {kv::get_f64(buf + kv::kStateHeaderSize), kv::get_f64(buf + kv::kStateHeaderSize + 8)};
  return 0;
}
