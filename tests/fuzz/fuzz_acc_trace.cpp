// libFuzzer target: trace accumulator state blobs, then folding and reading.
#include <cmath>
#include <limits>

#include "accumulator/core/acc_trace.h"
#include "tests/fuzz/fuzz_common.h"

namespace {

// Alphas include 0, 1, values outside [0, 1] and NaN, so creation and folding see unusual factors.
constexpr double kAlphas[] = {0.25, 0.0, 1.0, 1.5, -0.5, std::numeric_limits<double>::quiet_NaN()};

struct Ops {
  acc_trace_t* t;
  std::uint32_t seed;
  std::size_t size() { return acc_trace_state_size(t); }
  void get(std::uint8_t* b) { acc_trace_get_state(t, b); }
  int set(const std::uint8_t* b) { return acc_trace_set_state(t, b); }
  void exercise() {
    const std::uint64_t n = acc_trace_len(t);
    // x has one spare sample; only n are passed to each accumulate.
    std::vector<float> x(n + 1), out(n);
    for (int frame = 0; frame < 2; ++frame) {
      for (float& v : x) v = kvfuzz::noise(seed);
      acc_trace_accumulate(t, x.data(), n);
      // A complete frame must make read return the full n values.
      if (acc_trace_read(t, out.data(), n) != n) kvfuzz::fail("read after a frame wrote nothing");
    }
    acc_trace_accumulate(t, x.data(), n - 1);  // a short frame is ignored
    // Two full frames have just been folded, so the count must be non-zero whatever blob was
    // restored.
    if (acc_trace_count(t) == 0) kvfuzz::fail("count 0 after a frame");
    std::vector<std::uint8_t> blob(size());
    get(blob.data());
  }
};

acc_trace_t* make(kvfuzz::Input& in) {
  // Three construction bytes: length 1..64, mode 0..3, and an alpha index.
  const std::uint64_t n = 1 + in.u8() % 64;
  const std::uint32_t mode = in.u8() % 4;
  const double alpha = kAlphas[in.u8() % (sizeof kAlphas / sizeof kAlphas[0])];
  return acc_trace_create(n, mode, alpha);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return kvfuzz::test_one_input<Ops, make, acc_trace_destroy>(data, size, 7);
}

void kv_fuzz_seeds(kvfuzz::SeedWriter& w) {
  // {15, 0, 0} builds a 16-point trace in mode 0 with alpha 0.25.
  const std::vector<std::vector<std::uint8_t>> params = {{15, 0, 0}, {15, 1, 0}, {3, 2, 0},
                                                         {0, 3, 0},  {40, 1, 3}, {63, 0, 1}};
  kvfuzz::write_seeds<Ops, make, acc_trace_destroy>(w, params, {0, 1, 5});
}
