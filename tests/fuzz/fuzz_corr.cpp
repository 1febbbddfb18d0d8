// libFuzzer target: correlator state blobs, then frames through a dump.
#include <vector>

#include "spectral/core/corr_core.h"
#include "tests/fuzz/fuzz_common.h"

namespace {

struct Ops {
  corr_t* c;
  std::uint32_t seed;
  std::size_t size() { return corr_state_size(c); }
  void get(std::uint8_t* b) { corr_get_state(c, b); }
  int set(const std::uint8_t* b) { return corr_set_state(c, b); }
  void exercise() {
    const std::uint64_t n = corr_n(c), m = corr_max_out(c);
    std::vector<cf32_t> x(n), out(m);
    for (auto& v : x) v = {kvfuzz::noise(seed), kvfuzz::noise(seed)};
    // dwell + 1 full frames, each with room for the full output.
    for (std::uint64_t k = 0; k <= corr_dwell(c); ++k) corr_execute(c, x.data(), n, out.data(), m);
    // The same frame again with only half the output room.
    corr_execute(c, x.data(), n, out.data(), m / 2);
    // A frame one sample short must be refused, returning 0.
    if (corr_execute(c, x.data(), n - 1, out.data(), m) != 0) kvfuzz::fail("short frame taken");
    std::vector<std::uint8_t> blob(size());
    get(blob.data());
  }
};

// Construction bytes: frame length - 1, dwell - 1, output factor.
corr_t* make(kvfuzz::Input& in) {
  const std::uint64_t n = 1 + in.u8() % 64;
  const std::uint64_t dwell = 1 + in.u8() % 4;
  // The output length is n times 1..3, plus 0 or 1. Bytes {15, 1, 0, 0} give n = 16, dwell 2 and
  // output 16.
  const std::uint64_t n_out = n * (1 + in.u8() % 3) + (in.u8() % 2);
  // A fixed seed makes the reference depend only on n.
  std::uint32_t s = 5;
  std::vector<cf32_t> ref(n);
  for (auto& v : ref) v = {kvfuzz::noise(s), kvfuzz::noise(s)};
  return corr_create(ref.data(), n, dwell, 1, n_out);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return kvfuzz::test_one_input<Ops, make, corr_destroy>(data, size, 4);
}

void kv_fuzz_seeds(kvfuzz::SeedWriter& w) {
  const std::vector<std::vector<std::uint8_t>> params = {{15, 1, 0, 0}, {63, 3, 1, 1}, {0, 0, 2, 0}};
  kvfuzz::write_seeds<Ops, make, corr_destroy>(w, params, {0, 1, 3});
}
