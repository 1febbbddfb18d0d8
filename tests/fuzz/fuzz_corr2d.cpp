// libFuzzer target: 2-D correlator state blobs on every path (full, decoupled grid,
// single row, single lag), then frames through a dump.
#include <vector>

#include "spectral/core/corr_core.h"
#include "tests/fuzz/fuzz_common.h"

namespace {

struct Ops {
  corr2d_t* c;
  std::uint32_t seed;
  std::size_t size() { return corr2d_state_size(c); }
  void get(std::uint8_t* b) { corr2d_get_state(c, b); }
  int set(const std::uint8_t* b) { return corr2d_set_state(c, b); }
  void exercise() {
    const std::uint64_t n = corr2d_n(c), m = corr2d_max_out(c);
    std::vector<cf32_t> x(n), out(m);
    for (auto& v : x) v = {kvfuzz::noise(seed), kvfuzz::noise(seed)};
    // dwell + 1 full frames, then one more with half the output room.
    for (std::uint64_t k = 0; k <= corr2d_dwell(c); ++k)
      corr2d_execute(c, x.data(), n, out.data(), m);
    corr2d_execute(c, x.data(), n, out.data(), m / 2);
    std::vector<std::uint8_t> blob(size());
    get(blob.data());
  }
};

// Construction bytes: ny - 1, nx - 1, dwell - 1, path (0 full, 1 decoupled, 2 single
// row, 3 single row interpolated, 4 single lag).
corr2d_t* make(kvfuzz::Input& in) {
  // ny is 1..8, nx is 1..12, dwell is 1..3, and the path is 0..4.
  const std::uint64_t ny = 1 + in.u8() % 8, nx = 1 + in.u8() % 12;
  const std::uint64_t dwell = 1 + in.u8() % 3;
  const int path = in.u8() % 5;
  std::uint32_t s = 9;
  std::vector<cf32_t> ref(ny * nx, cf32_t{0, 0});
  // Paths 2..4 fill only the first row and leave the rest zero, giving a single-row reference.
  const std::uint64_t filled = path >= 2 ? nx : ny * nx;
  for (std::uint64_t i = 0; i < filled; ++i) ref[i] = {kvfuzz::noise(s), kvfuzz::noise(s)};
  switch (path) {
    case 1: return corr2d_create(ref.data(), ny, nx, dwell, 1, 2 * ny + 1, nx + 3, -1);
    // Path 2 falls through to the default call with its single-row reference. Path 3 makes the
    // same reference with a fifth-from-last argument of 2 * nx.
    case 3: return corr2d_create(ref.data(), ny, nx, dwell, 1, 0, 2 * nx, -1);
    // The last argument nx / 2 picks the single-lag path. Every other path passes -1.
    case 4: return corr2d_create(ref.data(), ny, nx, dwell, 1, 0, 0, static_cast<int>(nx / 2));
    default: return corr2d_create(ref.data(), ny, nx, dwell, 1, 0, 0, -1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return kvfuzz::test_one_input<Ops, make, corr2d_destroy>(data, size, 6);
}

void kv_fuzz_seeds(kvfuzz::SeedWriter& w) {
  // {3, 3, 1, 0} gives a 4 by 4 reference with dwell 2 on the full path.
  const std::vector<std::vector<std::uint8_t>> params = {
      {3, 3, 1, 0}, {2, 5, 0, 1}, {4, 7, 2, 2}, {1, 3, 0, 3}, {5, 9, 1, 4}};
  kvfuzz::write_seeds<Ops, make, corr2d_destroy>(w, params, {0, 1, 2});
}
