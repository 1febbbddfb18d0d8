// libFuzzer target: complex float64 running-sum state blobs, then summing, dumping
// and the equalities that hold whatever total a blob set.
#include <cmath>
#include <cstring>
#include <limits>

#include "accumulator/core/acc_cf64.h"
#include "tests/fuzz/fuzz_common.h"

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// The starting totals cover signed zeros, values near overflow, the smallest subnormal, infinity
// and NaN. These are the totals the equalities must hold against.
constexpr cf64_t kInitials[] = {{0.0, 0.0},   {1.5, -2.0}, {-0.0, -0.0}, {1e308, -1e308},
                                {5e-324, 0.0}, {kInf, 1.0}, {kNaN, kNaN}};

// Compares bit patterns, so 0.0 and -0.0 differ. Two NaNs match whatever their payloads.
bool same(double a, double b) {
  if (std::isnan(a) && std::isnan(b)) return true;
  return std::memcmp(&a, &b, sizeof a) == 0;
}
bool same(cf64_t a, cf64_t b) { return same(a.re, b.re) && same(a.im, b.im); }

struct Ops {
  acc_cf64_t* a;
  std::uint32_t seed;
  std::size_t size() { return acc_cf64_state_size(a); }
  void get(std::uint8_t* b) { acc_cf64_get_state(a, b); }
  int set(const std::uint8_t* b) { return acc_cf64_set_state(a, b); }
  void exercise() {
    cf64_t x[37];
    float h[37];
    for (cf64_t& v : x) v = {kvfuzz::noise(seed) * 1e3, kvfuzz::noise(seed)};
    for (float& v : h) v = kvfuzz::noise(seed);
    const cf64_t g = acc_cf64_get(a);
    // An operation with a zero-length operand must leave the total bit-identical, NaN and -0.0
    // included.
    acc_cf64_steps(a, x, 0);
    acc_cf64_madd(a, x, 0, h, 37);
    if (!same(acc_cf64_get(a), g)) kvfuzz::fail("an empty operand changed the total");
    // A short block is summed from zero, then added once.
    const cf64_t s = {(0.0 + x[0].re) + x[1].re + x[2].re, (0.0 + x[0].im) + x[1].im + x[2].im};
    acc_cf64_steps(a, x, 3);
    if (!same(acc_cf64_get(a), cf64_t{g.re + s.re, g.im + s.im}))
      kvfuzz::fail("short block not summed first");
    // madd is the plain sequential loop.
    cf64_t m = acc_cf64_get(a);
    // The reference loop runs over 20 products only, so madd with 37 samples and 20 taps must
    // equal this in-order accumulation onto the current total.
    for (int i = 0; i < 20; ++i) {
      m.re += x[i].re * static_cast<double>(h[i]);
      m.im += x[i].im * static_cast<double>(h[i]);
    }
    acc_cf64_madd(a, x, 37, h, 20);
    if (!same(acc_cf64_get(a), m)) kvfuzz::fail("madd differs from the sequential loop");
    // add2d is steps.
    const cf64_t t = acc_cf64_get(a);
    acc_cf64_steps(a, x, 37);
    const cf64_t by_steps = acc_cf64_get(a);
    // Restores the total from before the steps, so add2d starts from the same value and must match
    // bit for bit.
    acc_cf64_set(a, t);
    acc_cf64_add2d(a, x, 37);
    if (!same(acc_cf64_get(a), by_steps)) kvfuzz::fail("add2d differs from steps");
    const cf64_t d = acc_cf64_get(a);
    if (!same(acc_cf64_dump(a), d)) kvfuzz::fail("dump returned another total");
    const cf64_t z = acc_cf64_get(a);
    // After a dump the total must be exactly +0.0; the sign bit check catches -0.0.
    if (z.re != 0.0 || z.im != 0.0 || std::signbit(z.re) || std::signbit(z.im))
      kvfuzz::fail("dump left a non-zero total");
    // Puts the dumped total back, so the next round in run_blob starts from the total this one
    // ended with.
    acc_cf64_set(a, d);
  }
};

acc_cf64_t* make(kvfuzz::Input& in) {
  // One construction byte picks the starting total, modulo the seven entries.
  return acc_cf64_create(kInitials[in.u8() % (sizeof kInitials / sizeof kInitials[0])]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return kvfuzz::test_one_input<Ops, make, acc_cf64_destroy>(data, size, 9);
}

void kv_fuzz_seeds(kvfuzz::SeedWriter& w) {
  std::vector<std::vector<std::uint8_t>> params;
  for (std::uint8_t p = 0; p < sizeof kInitials / sizeof kInitials[0]; ++p) params.push_back({p});
  // One seed per starting total, after 0, 1 and 3 rounds of exercise.
  kvfuzz::write_seeds<Ops, make, acc_cf64_destroy>(w, params, {0, 1, 3});
}
