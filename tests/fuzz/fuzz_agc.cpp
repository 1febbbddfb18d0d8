// libFuzzer target: AGC state blobs (settings included), then both loops with
// telemetry attached to a small ring that overflows.
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "agc/core/agc.h"
#include "tests/fuzz/fuzz_common.h"
#include "zr_tlm/zr_tlm_core.h"

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
// Settings include zero, negative and non-finite values, so creation and the loops see
// out-of-range settings.
constexpr double kRefs[] = {0.0, -20.0, 30.0, 1e300, kNaN};
constexpr double kBws[] = {0.0025, 0.1, 0.25, 1.0, -1.0, kInf};
constexpr double kAlphas[] = {0.05, 1.0, 0.0, 2.0, kNaN};

template <std::size_t N>
double pick(const double (&t)[N], std::uint8_t b) {
  return t[b % N];
}

// A context with an eight-record ring, as the telemetry module lays it out.
struct Context {
  zr_tlm_t ctx{};
  zr_tlm_ring_t ring{};
  zr_tlm_rec_t recs[8]{};
  Context() {
    ring.recs = recs;
    // The mask is capacity minus one, which suits a power-of-two capacity of 8.
    ring.mask = 7;
    ring.capacity = 8;
    ctx.ring = &ring;
  }
};

struct Ops {
  agc_t* a;
  // Needed because the agc holds a pointer into this Context; the generic test_one_input cannot
  // supply it.
  Context* tlm;
  std::uint32_t seed;
  std::size_t size() { return agc_state_size(a); }
  void get(std::uint8_t* b) { agc_get_state(a, b); }
  int set(const std::uint8_t* b) { return agc_set_state(a, b); }
  void exercise() {
    std::vector<cf32_t> x(37), y(37);
    for (cf32_t& s : x) s = {kvfuzz::noise(seed) * 100.0f, kvfuzz::noise(seed)};
    // Injects NaN and infinite samples into otherwise ordinary input.
    x[5] = {std::numeric_limits<float>::quiet_NaN(), 1.0f};
    x[9] = {std::numeric_limits<float>::infinity(), -1e30f};
    agc_steps(a, x.data(), y.data(), x.size());
    // The clip level is converted from dB to a linear amplitude. Each output part must lie within
    // it; this is checked only when the level is a number.
    const float cl = static_cast<float>(agc_fast_db_to_gain(agc_clip_db(a)));
    if (!std::isnan(cl))
      for (const cf32_t& s : y)
        if (!(std::fabs(s.re) <= cl && std::fabs(s.im) <= cl)) kvfuzz::fail("output beyond the clip level");
    agc_steps(a, y.data(), y.data(), y.size());  // in place
    for (int i = 0; i < 5; ++i) agc_step(a, x[static_cast<std::size_t>(i) * 2]);
    agc_applied_gain_db(a);
    // head and tail are unsigned positions. A difference above 8 means the producer overwrote
    // records the consumer had not yet taken.
    if (tlm->ring.head - tlm->ring.tail > tlm->ring.capacity) kvfuzz::fail("ring overfilled");
    tlm->ring.tail = tlm->ring.head;  // the consumer catches up
  }
};

agc_t* make(kvfuzz::Input& in, Context& tlm) {
  agc_t* a = agc_create(pick(kRefs, in.u8()), pick(kBws, in.u8()), pick(kAlphas, in.u8()));
  // The fourth byte sets a probe count of 1..3. Attaching must succeed for every count.
  if (a && agc_set_telemetry(a, &tlm.ctx, "fz", 1 + in.u8() % 3) != 0) kvfuzz::fail("probes refused");
  return a;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kvfuzz::Input in(data, size);
  // The Context is on the heap at a stable address and outlives agc_destroy, since it is freed
  // only on return.
  auto tlm = std::make_unique<Context>();
  agc_t* a = make(in, *tlm);
  if (!a) kvfuzz::fail("create refused");
  Ops ops{a, tlm.get(), 7};
  kvfuzz::run_blob(ops, kvfuzz::sized_blob(in, ops.size()));
  // A state blob carries settings, but it must never replace the telemetry context the agc was
  // given.
  if (agc_telemetry(a) != &tlm->ctx) kvfuzz::fail("a blob changed the telemetry attachment");
  agc_destroy(a);
  return 0;
}

void kv_fuzz_seeds(kvfuzz::SeedWriter& w) {
  // Four bytes each: ref, bandwidth and alpha indices, then the probe count minus one.
  const std::vector<std::vector<std::uint8_t>> params = {{0, 0, 0, 0}, {1, 1, 1, 1}, {2, 2, 2, 2},
                                                         {3, 3, 3, 0}, {4, 4, 4, 1}, {0, 5, 0, 2}};
  for (const auto& p : params) {
    for (int rounds : {0, 1, 4}) {
      kvfuzz::Input in(p.data(), p.size());
      auto tlm = std::make_unique<Context>();
      agc_t* a = make(in, *tlm);
      // Rounds double as the noise seed, as in write_seeds.
      Ops ops{a, tlm.get(), static_cast<std::uint32_t>(rounds)};
      for (int i = 0; i < rounds; ++i) ops.exercise();
      std::vector<std::uint8_t> blob(ops.size());
      ops.get(blob.data());
      // A blob taken from a live core must be accepted before it is written as a seed.
      if (ops.set(blob.data()) != 0) kvfuzz::fail("a seed blob was refused");
      w.write(p, blob);
      agc_destroy(a);
    }
  }
}
