#include "accumulator/core/acc_f32.h"

#include <cstddef>
#include <memory>

#include "common/core/guard.h"
#include "common/core/state_header.h"

struct acc_f32_t {
  float acc = 0.0f;
};

namespace {

constexpr char kTag[] = "ACCF";
constexpr std::uint16_t kVersion = 1;
constexpr std::uint64_t kStateBytes = kv::kStateHeaderSize + 4;

// Blocks are summed in kLanes interleaved partial sums: lane k takes terms k,
// k + kLanes, ... of the whole groups, the running total entering lane 0. The
// lanes are then folded pairwise (lane k + 16 into lane k, then + 8, ...) and the
// remaining terms added in order. The order is fixed here, not by the instruction
// set: with FMA contraction off, every clone gives the same bits. 32 lanes keep
// four AVX (eight SSE) additions in flight, which is what hides their latency.
constexpr std::size_t kLanes = 32;

#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__)
#define KV_SUM_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define KV_SUM_CLONES
#endif

template <class Term>
inline float lane_sum(float acc, std::size_t n, Term term) {
  if (n < kLanes) {
    for (std::size_t i = 0; i < n; ++i) acc += term(i);
    return acc;
  }
  float p[kLanes] = {};
  p[0] = acc;
  std::size_t i = 0;
  for (; i + kLanes <= n; i += kLanes)
    for (std::size_t k = 0; k < kLanes; ++k) p[k] += term(i + k);
  for (std::size_t w = kLanes / 2; w > 0; w /= 2)
    for (std::size_t k = 0; k < w; ++k) p[k] += p[k + w];
  float s = p[0];
  for (; i < n; ++i) s += term(i);
  return s;
}

KV_SUM_CLONES
float sum(float acc, const float* __restrict x, std::size_t n) {
  return lane_sum(acc, n, [x](std::size_t i) { return x[i]; });
}

KV_SUM_CLONES
float dot(float acc, const float* __restrict x, const float* __restrict h, std::size_t n) {
  return lane_sum(acc, n, [x, h](std::size_t i) { return x[i] * h[i]; });
}

}  // namespace

acc_f32_t* acc_f32_create(float initial) {
  return kv::guard<acc_f32_t*>(nullptr, [&] {
    auto a = std::make_unique<acc_f32_t>();
    a->acc = initial;
    return a.release();
  });
}

void acc_f32_destroy(acc_f32_t* a) { delete a; }

void acc_f32_reset(acc_f32_t* a) { a->acc = 0.0f; }

void acc_f32_step(acc_f32_t* a, float x) { a->acc += x; }

void acc_f32_steps(acc_f32_t* a, const float* x, std::uint64_t len) {
  a->acc = sum(a->acc, x, static_cast<std::size_t>(len));
}

void acc_f32_madd(acc_f32_t* a, const float* x, std::uint64_t x_len, const float* h,
                  std::uint64_t h_len) {
  const std::uint64_t n = x_len < h_len ? x_len : h_len;
  a->acc = dot(a->acc, x, h, static_cast<std::size_t>(n));
}

void acc_f32_add2d(acc_f32_t* a, const float* x, std::uint64_t len) { acc_f32_steps(a, x, len); }

float acc_f32_get(const acc_f32_t* a) { return a->acc; }

void acc_f32_set(acc_f32_t* a, float v) { a->acc = v; }

float acc_f32_dump(acc_f32_t* a) {
  const float v = a->acc;
  a->acc = 0.0f;
  return v;
}

std::uint64_t acc_f32_state_size(const acc_f32_t*) { return kStateBytes; }

void acc_f32_get_state(const acc_f32_t* a, std::uint8_t* buf) {
  kv::state_put_header(buf, kTag, kVersion, static_cast<std::uint32_t>(kStateBytes));
  kv::put_f32(buf + kv::kStateHeaderSize, a->acc);
}

int acc_f32_set_state(acc_f32_t* a, const std::uint8_t* buf) {
  if (!kv::state_check_header(buf, kTag, kVersion, static_cast<std::uint32_t>(kStateBytes)))
    return -4;
  a->acc = kv::get_f32(buf + kv::kStateHeaderSize);
  return 0;
}
