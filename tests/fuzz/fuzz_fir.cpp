// libFuzzer target: FIR filter state blobs, then filtering on every kernel build.
#include <cmath>
#include <vector>

#include "filter/core/fir.h"
#include "tests/fuzz/fuzz_common.h"

namespace {

struct Ops {
  fir_t* f;
  std::uint32_t seed;
  std::size_t size() { return fir_state_size(f); }
  void get(std::uint8_t* b) { fir_get_state(f, b); }
  int set(const std::uint8_t* b) { return fir_set_state(f, b); }
  void exercise() {
    // Input and output both hold 97 samples, the largest count executed below.
    std::vector<cf32_t> x(97), y(97);
    for (auto& v : x) v = {kvfuzz::noise(seed), kvfuzz::noise(seed)};
    // Runs of 1, 40 and 97 samples in turn on the same filter, each required to return exactly its
    // length.
    for (std::uint64_t k : {1u, 40u, 97u})
      if (fir_execute(f, x.data(), k, y.data()) != k) kvfuzz::fail("execute wrote short");
    // State is read after filtering; the blob is not checked.
    std::vector<std::uint8_t> blob(size());
    get(blob.data());
  }
};

// Construction bytes: tap count - 1, real or complex, kernel build.
fir_t* make(kvfuzz::Input& in) {
  // Tap counts run from 1 to 80.
  const std::uint64_t n = 1 + in.u8() % 80;
  const bool real = in.u8() & 1;
  const int isa = in.u8() % 3;
  std::uint32_t s = 3;
  std::vector<cf32_t> hc(n);
  std::vector<float> hr(n);
  for (std::uint64_t k = 0; k < n; ++k) {
    hc[k] = {kvfuzz::noise(s), kvfuzz::noise(s)};
    // Real taps reuse the real parts of the complex ones, so both builds share coefficients.
    hr[k] = hc[k].re;
  }
  fir_t* f = real ? fir_create_real(hr.data(), n) : fir_create(hc.data(), n);
  if (f) fir_select_isa(f, isa);  // a build the processor lacks keeps the best one
  return f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return kvfuzz::test_one_input<Ops, make, fir_destroy>(data, size, 7);
}

void kv_fuzz_seeds(kvfuzz::SeedWriter& w) {
  // {0, 1, 0} is one real tap; {79, 0, 1} is 80 complex taps.
  const std::vector<std::vector<std::uint8_t>> params = {{0, 1, 0},  {4, 1, 1},  {4, 0, 2},
                                                         {63, 1, 2}, {79, 0, 1}, {16, 0, 0}};
  kvfuzz::write_seeds<Ops, make, fir_destroy>(w, params, {0, 1, 3});
}
