// libFuzzer target: carrier acquisition state blobs (embedded PSD and detector blobs,
// the carry), then uneven chunks of a noisy tone in either mode.
#include <cmath>
#include <vector>

#include "acquire/core/carrier_acq_core.h"
#include "tests/fuzz/fuzz_common.h"

namespace {

constexpr double kSnrs[] = {2.0, 0.3, 0.0, 1e6};
constexpr double kPfas[] = {1e-3, 0.2, 1e-9, 0.5};

struct Ops {
  carrier_acq_t* a;
  std::uint32_t seed;
  std::size_t size() { return carrier_acq_state_size(a); }
  void get(std::uint8_t* b) { carrier_acq_get_state(a, b); }
  int set(const std::uint8_t* b) { return carrier_acq_set_state(a, b); }
  void exercise() {
    const std::uint64_t n = carrier_acq_n_fft(a);
    // Folds are bounded by the block cap in sequential mode and by the dwell target otherwise.
    const std::uint64_t limit =
        carrier_acq_sequential(a) ? carrier_acq_max_n_blocks(a) : carrier_acq_dwell_target(a);
    // 3n + 5 samples, enough for chunks that span several blocks with a leftover.
    std::vector<cf32_t> x(3 * n + 5);
    for (std::size_t i = 0; i < x.size(); ++i) {
      // A unit tone advancing 0.7 radians per sample, with noise of amplitude 0.3 on each part.
      const double ph = 0.7 * static_cast<double>(i);
      x[i] = {static_cast<float>(std::cos(ph)) + 0.3f * kvfuzz::noise(seed),
              static_cast<float>(std::sin(ph)) + 0.3f * kvfuzz::noise(seed)};
    }
    std::uint64_t off = 0;
    // Chunk sizes are clamped to what remains. For n = 3, x has 14 samples: 1, 0 and 7 are taken
    // whole, 2n + 1 = 7 is cut to 6, and 600 is cut to 0.
    for (std::uint64_t step : {1ul, 0ul, 7ul, 2 * n + 1, 600ul}) {
      const std::uint64_t len = step < x.size() - off ? step : x.size() - off;
      const std::uint64_t before = carrier_acq_n_blocks(a);
      carrier_acq_steps(a, x.data() + off, len);
      off += len;
      const std::uint64_t after = carrier_acq_n_blocks(a);
      if (after < before) kvfuzz::fail("n_blocks went back");
      // Checked only when this chunk folded something, so a blob that restored a count already
      // above the limit is not failed.
      if (after > before && after > limit) kvfuzz::fail("folded past the limit");
      // The carry holds samples short of one block, so it never exceeds n.
      if (carrier_acq_carry_len(a) > n) kvfuzz::fail("carry beyond a block");
    }
    std::vector<std::uint8_t> blob(size());
    get(blob.data());
  }
};

// Construction bytes: block length - 3, zero pad - 1, window, mode and cap, design
// SNR, pfa.
carrier_acq_t* make(kvfuzz::Input& in) {
  // The block length is 3..40. The third create argument is 8000 divided by it.
  const double n_fft = 3 + in.u8() % 38;
  const std::uint64_t pad = 1 + in.u8() % 3;
  const std::uint32_t window = in.u8() % 3;
  // One byte packs both values: the low bit selects sequential mode and the other seven bits give
  // the cap. For example, 21 gives sequential with cap 10.
  const std::uint8_t m = in.u8();
  const bool sequential = (m & 1) != 0;
  const std::uint64_t cap = m >> 1;
  const double snr = kSnrs[in.u8() % 4];
  const double pfa = kPfas[in.u8() % 4];
  return carrier_acq_create(8000.0, 1000.0, 8000.0 / n_fft, pad, window, 6.0f, nullptr, 0, pfa,
                            0.9, snr, sequential, cap);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return kvfuzz::test_one_input<Ops, make, carrier_acq_destroy>(data, size, 6);
}

void kv_fuzz_seeds(kvfuzz::SeedWriter& w) {
  // Six bytes each, in the order make reads them.
  const std::vector<std::vector<std::uint8_t>> params = {
      {0, 0, 0, 21, 0, 0}, {17, 1, 1, 40, 1, 1}, {37, 2, 2, 0, 2, 3}, {5, 0, 0, 8, 1, 2},
      {9, 1, 2, 255, 3, 0}};
  kvfuzz::write_seeds<Ops, make, carrier_acq_destroy>(w, params, {0, 1, 3});
}
