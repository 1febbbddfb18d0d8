// libFuzzer target: float32 running-sum state blobs, then summing, dumping and
// the equalities that hold whatever total a blob set.
#include <cmath>
#include <cstring>
#include <limits>

#include "accumulator/core/acc_f32.h"
#include "tests/fuzz/fuzz_common.h"

namespace {

constexpr float kInitials[] = {0.0f, 1.5f, -0.0f, 3e38f, -1e-40f,
                               std::numeric_limits<float>::infinity(),
                               std::numeric_limits<float>::quiet_NaN()};

// Equal bits, or both NaN (any payload).
bool same(float a, float b) {
  if (std::isnan(a) && std::isnan(b)) return true;
  return std::memcmp(&a, &b, sizeof a) == 0;
}

struct Ops {
  acc_f32_t* a;
  std::uint32_t seed;
  std::size_t size() { return acc_f32_state_size(a); }
  void get(std::uint8_t* b) { acc_f32_get_state(a, b); }
  int set(const std::uint8_t* b) { return acc_f32_set_state(a, b); }
  void exercise() {
    float x[70], h[70];
    for (float& v : x) v = kvfuzz::noise(seed) * 8.0f;
    for (float& v : h) v = kvfuzz::noise(seed);
    const float g = acc_f32_get(a);
    acc_f32_steps(a, x, 0);
    acc_f32_madd(a, x, 70, h, 0);
    if (!same(acc_f32_get(a), g)) kvfuzz::fail("an empty operand changed the total");
    // A short block is added in order after the total.
    float s = g;
    for (int i = 0; i < 7; ++i) s += x[i];
    acc_f32_steps(a, x, 7);
    if (!same(acc_f32_get(a), s)) kvfuzz::fail("short block not added in order");
    acc_f32_step(a, x[7]);
    if (!same(acc_f32_get(a), s + x[7])) kvfuzz::fail("step is not one addition");
    // add2d is steps; the block sum of 70 samples comes out the same both ways.
    const float t = acc_f32_get(a);
    acc_f32_steps(a, x, 70);
    const float by_steps = acc_f32_get(a);
    acc_f32_set(a, t);
    acc_f32_add2d(a, x, 70);
    if (!same(acc_f32_get(a), by_steps)) kvfuzz::fail("add2d differs from steps");
    acc_f32_madd(a, x, 70, h, 45);
    const float d = acc_f32_get(a);
    if (!same(acc_f32_dump(a), d)) kvfuzz::fail("dump returned another total");
    const float z = acc_f32_get(a);
    if (z != 0.0f || std::signbit(z)) kvfuzz::fail("dump left a non-zero total");
    acc_f32_set(a, d);
  }
};

acc_f32_t* make(kvfuzz::Input& in) {
  return acc_f32_create(kInitials[in.u8() % (sizeof kInitials / sizeof kInitials[0])]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return kvfuzz::test_one_input<Ops, make, acc_f32_destroy>(data, size, 5);
}

void kv_fuzz_seeds(kvfuzz::SeedWriter& w) {
  std::vector<std::vector<std::uint8_t>> params;
  for (std::uint8_t p = 0; p < sizeof kInitials / sizeof kInitials[0]; ++p) params.push_back({p});
  kvfuzz::write_seeds<Ops, make, acc_f32_destroy>(w, params, {0, 1, 3});
}
