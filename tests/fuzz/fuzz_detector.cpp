// libFuzzer target: streaming detector state blobs (embedded correlator blob, waiting
// samples, measurements), then uneven pushes with a small result cap.
#include <vector>

#include "spectral/core/detector_core.h"
#include "tests/fuzz/fuzz_common.h"

namespace {

struct Ops {
  detector_t* d;
  std::uint32_t seed;
  std::size_t size() { return detector_state_size(d); }
  void get(std::uint8_t* b) { detector_get_state(d, b); }
  int set(const std::uint8_t* b) { return detector_set_state(d, b); }
  void exercise() {
    // Three frames plus five samples, so the uneven steps below stop partway into a frame.
    std::vector<cf32_t> x(3 * detector_n(d) + 5);
    for (auto& v : x) v = {kvfuzz::noise(seed), kvfuzz::noise(seed)};
    det_result_t res[2];
    std::uint64_t off = 0, taken = 0;
    // Steps of 1, 7 and 600 samples, then an empty push; each is clipped to the samples not yet
    // taken, so the 600 step asks for whatever remains.
    for (std::uint64_t step : {1ul, 7ul, 600ul, 0ul}) {
      const std::uint64_t len = step < x.size() - off ? step : x.size() - off;
      // The result array holds two entries and 2 is passed as the cap, so any larger return count
      // means results were counted beyond the array.
      if (detector_push(d, x.data() + off, len, res, 2, &taken) > 2) kvfuzz::fail("cap broken");
      if (taken > len) kvfuzz::fail("took more than given");
      // Only taken samples advance the offset, and the check above keeps off within x.
      off += taken;
    }
    // Reading the state after the pushes runs get on a state the pushes changed; the blob itself
    // is not checked.
    std::vector<std::uint8_t> blob(size());
    get(blob.data());
  }
};

// Construction bytes: frame length - 1, dwell - 1, noise_lo, noise_hi, mode, threshold.
detector_t* make(kvfuzz::Input& in) {
  // Frame length 1 to 40 and dwell 1 to 3; noise_lo and noise_hi take raw bytes with no order
  // between them.
  const std::uint64_t n = 1 + in.u8() % 40;
  const std::uint64_t dwell = 1 + in.u8() % 3;
  const std::uint64_t lo = in.u8(), hi = in.u8();
  const std::int32_t mode = in.u8() % 4;
  const float threshold = static_cast<float>(in.u8() % 8) * 0.5f;
  // A fixed seed, so the reference depends only on its length.
  std::uint32_t s = 11;
  std::vector<cf32_t> ref(n);
  for (auto& v : ref) v = {kvfuzz::noise(s), kvfuzz::noise(s)};
  return detector_create(ref.data(), n, dwell, lo, hi, mode, threshold, 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return kvfuzz::test_one_input<Ops, make, detector_destroy>(data, size, 8);
}

void kv_fuzz_seeds(kvfuzz::SeedWriter& w) {
  // Each row is the six construction bytes in make's order; 7 gives an 8-sample frame.
  const std::vector<std::vector<std::uint8_t>> params = {
      {7, 0, 1, 7, 0, 0}, {31, 1, 0, 255, 1, 3}, {0, 2, 0, 0, 2, 1}, {39, 0, 9, 3, 3, 7}};
  kvfuzz::write_seeds<Ops, make, detector_destroy>(w, params, {0, 1, 3});
}
