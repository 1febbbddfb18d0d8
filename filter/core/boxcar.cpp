/*
 * Implements the boxcar moving average behind filter.MovingAverage. create validates len and
 * caches 1/len and the output scale. step and steps update a ring and a running sum at the
 * position pos. The state functions copy the whole record to and from a fixed 576-byte layout.
 * set_state validates len and pos before writing any field.
 */
#include "filter/core/boxcar.h"

#include <memory>

#include "common/core/guard.h"
#include "common/core/state_header.h"

// The ring always has BOXCAR_MAX_LEN slots whatever len is, so the record and blob sizes are
// fixed. Only slots 0..len-1 are used, and pos stays below len.
struct boxcar_t {
  std::uint64_t len = 0;
  std::uint64_t pos = 0;
  double inv_len = 0.0;
  double gain = 0.0;
  // The cached product float(inv_len * gain), so each output costs one single-precision multiply.
  float scale = 0.0f;
  cf32_t sum{0.0f, 0.0f};
  cf32_t ring[BOXCAR_MAX_LEN] = {};
};

namespace {

constexpr char kTag[] = "BOXC";
constexpr std::uint16_t kVersion = 1;
// 16 header bytes, 44 bytes of scalars, 64 * 8 ring bytes ending at 556, and 4 pad bytes: 16 + 560
// = 576.
constexpr std::uint64_t kStateSize = 576;
// Payload offsets (after the 16-byte header).
constexpr std::size_t kLen = 0, kPos = 8, kInvLen = 16, kGain = 24, kScale = 32, kSum = 36,
                      kRing = 44, kPad = 556;

}  // namespace

boxcar_t* boxcar_create(std::uint64_t len, double gain) {
  if (len == 0 || len > BOXCAR_MAX_LEN) return nullptr;
  // Running out of memory comes back as null through the guard's default.
  return kv::guard<boxcar_t*>(nullptr, [&] {
    auto b = std::make_unique<boxcar_t>();
    b->len = len;
    b->inv_len = 1.0 / static_cast<double>(len);
    b->gain = gain;
    b->scale = static_cast<float>(b->inv_len * gain);
    return b.release();
  });
}

void boxcar_destroy(boxcar_t* b) { delete b; }

void boxcar_reset(boxcar_t* b) {
  b->pos = 0;
  b->sum = {0.0f, 0.0f};
  for (cf32_t& r : b->ring) r = {0.0f, 0.0f};
}

cf32_t boxcar_step(boxcar_t* b, cf32_t x) {
  // The slot holds the input from len steps ago, or zero after creation or reset. Subtracting it
  // and adding x moves the window. With len 2 and inputs 1, 3, 3 the sums are 1, 4, 6, and scale
  // 0.5 gives 0.5, 2, 3.
  cf32_t& slot = b->ring[b->pos];
  b->sum.re = b->sum.re + (x.re - slot.re);
  b->sum.im = b->sum.im + (x.im - slot.im);
  slot = x;
  // Wraps at len, not at the ring size.
  if (++b->pos == b->len) b->pos = 0;
  return {b->scale * b->sum.re, b->scale * b->sum.im};
}

// The same arithmetic as boxcar_step, sample for sample; the ring position is
// handled per run up to its wrap instead of per sample, and the running sum stays
// in registers. The sum's additions form the one serial dependency chain.
void boxcar_steps(boxcar_t* b, const cf32_t* x, cf32_t* out, std::uint64_t n) {
  const std::uint64_t len = b->len;
  const float scale = b->scale;
  float sr = b->sum.re, si = b->sum.im;
  std::uint64_t pos = b->pos;
  cf32_t* ring = b->ring;
  std::uint64_t i = 0;
  while (i < n) {
    // The samples left before the position wraps, capped by the input still unread. With len 4,
    // pos 3 and n 6, the runs are 1, 4 and 1.
    std::uint64_t run = len - pos;
    if (run > n - i) run = n - i;
    for (std::uint64_t r = 0; r < run; ++r) {
      const cf32_t v = x[i + r];
      sr = sr + (v.re - ring[pos + r].re);
      si = si + (v.im - ring[pos + r].im);
      ring[pos + r] = v;
      out[i + r] = {scale * sr, scale * si};
    }
    i += run;
    pos += run;
    if (pos == len) pos = 0;
  }
  // The local sum and position are written back once, after the whole block.
  b->sum = {sr, si};
  b->pos = pos;
}

void boxcar_set_gain(boxcar_t* b, double gain) {
  b->gain = gain;
  // The same product as in create, so a gain set here matches one given at creation.
  b->scale = static_cast<float>(gain * b->inv_len);
}

std::uint64_t boxcar_len(const boxcar_t* b) { return b->len; }
double boxcar_gain(const boxcar_t* b) { return b->gain; }
std::uint64_t boxcar_state_size(const boxcar_t*) { return kStateSize; }

void boxcar_get_state(const boxcar_t* b, std::uint8_t* buf) {
  kv::state_put_header(buf, kTag, kVersion, kStateSize);
  std::uint8_t* p = buf + kv::kStateHeaderSize;
  kv::put_u64(p + kLen, b->len);
  kv::put_u64(p + kPos, b->pos);
  kv::put_f64(p + kInvLen, b->inv_len);
  kv::put_f64(p + kGain, b->gain);
  kv::put_f32(p + kScale, b->scale);
  kv::put_f32(p + kSum, b->sum.re);
  kv::put_f32(p + kSum + 4, b->sum.im);
  for (std::uint64_t i = 0; i < BOXCAR_MAX_LEN; ++i) {
    kv::put_f32(p + kRing + 8 * i, b->ring[i].re);
    kv::put_f32(p + kRing + 8 * i + 4, b->ring[i].im);
  }
  // The pad is zeroed so every byte of the blob is defined.
  kv::put_u32(p + kPad, 0);
}

int boxcar_set_state(boxcar_t* b, const std::uint8_t* buf) {
  if (!kv::state_check_header(buf, kTag, kVersion, kStateSize)) return -4;
  const std::uint8_t* p = buf + kv::kStateHeaderSize;
  const std::uint64_t len = kv::get_u64(p + kLen), pos = kv::get_u64(p + kPos);
  // Both are checked before any field is written, which keeps a failed call from changing the
  // record. inv_len, gain and scale are then taken as stored, not recomputed from len.
  if (len == 0 || len > BOXCAR_MAX_LEN || pos >= len) return -4;
  b->len = len;
  b->pos = pos;
  b->inv_len = kv::get_f64(p + kInvLen);
  b->gain = kv::get_f64(p + kGain);
  b->scale = kv::get_f32(p + kScale);
  b->sum = {kv::get_f32(p + kSum), kv::get_f32(p + kSum + 4)};
  for (std::uint64_t i = 0; i < BOXCAR_MAX_LEN; ++i)
    b->ring[i] = {kv::get_f32(p + kRing + 8 * i), kv::get_f32(p + kRing + 8 * i + 4)};
  return 0;
}
