// libFuzzer target: the render overrides of a waveform plan. Whatever the text, a
// render of a fixed plan (segments with ranged gaps, a noise source, a single noisy
// source, a background sum) writes at most the plan's length and nothing past it,
// renders the same samples twice, and equals corvel_at when the text is exactly an
// SNR and a seed.
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "corvel/core/plan.h"
#include "tests/fuzz/fuzz_common.h"

namespace {

const char* kScene = R"({"segments": [
  {"fs": 1000, "num_samples": 300, "off_samples": [0, 40], "delay_samples": [3, 9], "repeats": 3,
   "sum": [{"type": "tone", "freq": 10, "level": -6, "background": true},
           {"type": "chirp", "freq": -100, "f_end": 100, "background": true},
           {"type": "bpsk", "sps": 4, "snr": 6},
           {"type": "noise", "level": -20, "seed": 4}]},
  {"fs": 1000, "num_samples": 200, "type": "qpsk", "snr": 3, "sps": 2, "repeats": 2,
   "off_samples": 7, "gap_noise": "off"},
  {"fs": 1000, "num_samples": 50, "type": "bits", "pattern": "1101", "asm": true,
   "delay_samples": [0, 20]}]})";

const corvel_plan_t* plan() {
  static corvel_plan_t* p = corvel_prepare(kScene);
  if (!p) kvfuzz::fail("the fixed scene does not prepare");
  return p;
}

constexpr std::size_t kGuard = 16;

std::vector<cf32_t> guarded(std::uint64_t len) {
  std::vector<cf32_t> v(len + kGuard);
  for (auto& c : v) c = {12345.0f, -12345.0f};
  return v;
}

void check_guard(const std::vector<cf32_t>& v, std::uint64_t len) {
  for (std::size_t i = len; i < v.size(); ++i)
    if (v[i].re != 12345.0f || v[i].im != -12345.0f) kvfuzz::fail("render wrote past the length");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const corvel_plan_t* p = plan();
  const std::uint64_t len = corvel_len(p);
  const std::string text(reinterpret_cast<const char*>(data), size);
  auto a = guarded(len), b = guarded(len);
  const std::uint64_t na = corvel_render(p, text.c_str(), a.data());
  const std::uint64_t nb = corvel_render(p, text.c_str(), b.data());
  if (na > len || na == 0) kvfuzz::fail("rendered count outside 1 ... length");
  if (na != nb || std::memcmp(a.data(), b.data(), na * sizeof(cf32_t)) != 0)
    kvfuzz::fail("two renders with the same overrides differ");
  check_guard(a, len);
  for (std::uint64_t i = na; i < len; ++i)
    if (a[i].re != 0.0f || a[i].im != 0.0f) kvfuzz::fail("samples past the count are not zero");
  // The first 12 bytes as an SNR and a seed: at() is the render of exactly those.
  if (size >= 12) {
    double snr;
    std::uint32_t seed;
    std::memcpy(&snr, data, 8);
    std::memcpy(&seed, data + 8, 4);
    if (std::isfinite(snr) && std::fabs(snr) < 1e6) {
      char ov[96];
      std::snprintf(ov, sizeof ov, "{\"snr\": %.17g, \"seed\": %u}", snr, seed);
      auto c = guarded(len), d = guarded(len);
      const std::uint64_t nc = corvel_at(p, snr, seed, c.data());
      const std::uint64_t nd = corvel_render(p, ov, d.data());
      if (nc != nd || std::memcmp(c.data(), d.data(), nc * sizeof(cf32_t)) != 0)
        kvfuzz::fail("at differs from render with the same SNR and seed");
      check_guard(c, len);
    }
  }
  return 0;
}

void kv_fuzz_seeds(kvfuzz::SeedWriter& w) {
  const char* texts[] = {
      "",
      "{}",
      R"({"snr": 10, "seed": 7})",
      R"({"snr": -40, "seed": -1})",
      R"({"gains": [0, -3, 6, 1], "phases": [0.5, 0, 1, 3.14], "enable": [true, 0, 1, false]})",
      R"({"gains": [0, -3, 6], "phases": [0, 0, 0, "x"], "enable": [1, 1, 1, 1, 1]})",
      R"({"seed": 1e300, "snr": 1e300})",
      "[1, 2, 3]",
  };
  for (const char* t : texts)
    w.write({}, std::vector<std::uint8_t>(t, t + std::strlen(t)));
}
