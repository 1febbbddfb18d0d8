// libFuzzer target: 2-D streaming detector state blobs, then uneven pushes.
#include <vector>

#include "spectral/core/detector_core.h"
#include "tests/fuzz/fuzz_common.h"

namespace {

struct Ops {
  detector2d_t* d;
  std::uint32_t seed;
  std::size_t size() { return detector2d_state_size(d); }
  void get(std::uint8_t* b) { detector2d_get_state(d, b); }
  int set(const std::uint8_t* b) { return detector2d_set_state(d, b); }
  void exercise() {
    // Three maps' worth of samples plus five, so the steps below end inside a map.
    std::vector<cf32_t> x(3 * detector2d_n(d) + 5);
    for (auto& v : x) v = {kvfuzz::noise(seed), kvfuzz::noise(seed)};
    det_result2d_t res[2];
    std::uint64_t off = 0, taken = 0;
    for (std::uint64_t step : {1ul, 7ul, 600ul, 0ul}) {
      const std::uint64_t len = step < x.size() - off ? step : x.size() - off;
      // k results are read back from the two-entry array, each checked against the map's row and
      // column counts.
      const std::uint64_t k = detector2d_push(d, x.data() + off, len, res, 2, &taken);
      for (std::uint64_t i = 0; i < k; ++i)
        if (res[i].row >= detector2d_ny(d) || res[i].col >= detector2d_nx(d))
          kvfuzz::fail("peak outside the map");
      // The offset moves by what the detector took, not by what it was offered.
      off += taken;
    }
    // State is read after the pushes; the blob is not checked.
    std::vector<std::uint8_t> blob(size());
    get(blob.data());
  }
};

// Construction bytes: ny - 1, nx - 1, dwell - 1, noise_lo, noise_hi, mode.
detector2d_t* make(kvfuzz::Input& in) {
  // ny is 1 to 6 and nx 1 to 9, so a map holds 1 to 54 reference samples.
  const std::uint64_t ny = 1 + in.u8() % 6, nx = 1 + in.u8() % 9;
  const std::uint64_t dwell = 1 + in.u8() % 3;
  const std::uint64_t lo = in.u8(), hi = in.u8();
  const std::int32_t mode = in.u8() % 4;
  // A fixed seed, so the reference depends only on ny and nx.
  std::uint32_t s = 13;
  std::vector<cf32_t> ref(ny * nx);
  for (auto& v : ref) v = {kvfuzz::noise(s), kvfuzz::noise(s)};
  // Unlike the 1-D target, the threshold is fixed at 0 here.
  return detector2d_create(ref.data(), ny, nx, dwell, lo, hi, mode, 0.0f, 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return kvfuzz::test_one_input<Ops, make, detector2d_destroy>(data, size, 10);
}

void kv_fuzz_seeds(kvfuzz::SeedWriter& w) {
  // Rows follow make's byte order; {3, 3, ...} gives a 4 by 4 map and {0, 0, ...} a single cell.
  const std::vector<std::vector<std::uint8_t>> params = {
      {3, 3, 0, 1, 15, 0}, {1, 5, 1, 0, 200, 1}, {0, 0, 2, 0, 0, 2}, {5, 8, 0, 4, 2, 3}};
  kvfuzz::write_seeds<Ops, make, detector2d_destroy>(w, params, {0, 1, 3});
}
