// libFuzzer target: moving-average state blobs (the whole record, len included),
// then stepping sample by sample and in blocks.
#include <vector>

#include "filter/core/boxcar.h"
#include "tests/fuzz/fuzz_common.h"

namespace {

struct Ops {
  boxcar_t* b;
  std::uint32_t seed;
  std::size_t size() { return boxcar_state_size(b); }
  void get(std::uint8_t* buf) { boxcar_get_state(b, buf); }
  int set(const std::uint8_t* buf) { return boxcar_set_state(b, buf); }
  void exercise() {
    std::vector<cf32_t> x(150), y(150);
    for (auto& v : x) v = {kvfuzz::noise(seed), kvfuzz::noise(seed)};
    // The block path runs first, then single steps continue from the state it left.
    boxcar_steps(b, x.data(), y.data(), x.size());
    for (int i = 0; i < 70; ++i) boxcar_step(b, x[i]);
    // Whatever blob was accepted, the length must stay within 1..BOXCAR_MAX_LEN.
    if (boxcar_len(b) < 1 || boxcar_len(b) > BOXCAR_MAX_LEN) kvfuzz::fail("len out of range");
    std::vector<std::uint8_t> blob(size());
    get(blob.data());
  }
};

boxcar_t* make(kvfuzz::Input& in) {
  // Length is 1..BOXCAR_MAX_LEN. The second byte picks a gain, including zero and a negative one.
  const std::uint64_t len = 1 + in.u8() % BOXCAR_MAX_LEN;
  const double gains[] = {1.0, 0.5, -3.0, 0.0};
  return boxcar_create(len, gains[in.u8() % 4]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return kvfuzz::test_one_input<Ops, make, boxcar_destroy>(data, size, 7);
}

void kv_fuzz_seeds(kvfuzz::SeedWriter& w) {
  // {63, 2} gives length 1 + 63 % BOXCAR_MAX_LEN with gain -3.0.
  const std::vector<std::vector<std::uint8_t>> params = {{0, 0}, {3, 1}, {63, 2}, {16, 3}};
  kvfuzz::write_seeds<Ops, make, boxcar_destroy>(w, params, {0, 1, 3});
}
