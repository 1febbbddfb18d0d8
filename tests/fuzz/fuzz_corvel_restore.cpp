// libFuzzer target: plan blobs. Whatever the bytes, corvel_restore returns a plan or
// null without a crash or a leak; a restored plan renders within its length, saves
// a blob of exactly corvel_save_bytes, and that blob restores to a plan that renders
// the same samples. Scenes too large for a fuzzing run (more than 2^18 samples of
// caches or output) are skipped before the restore.
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "corvel/core/plan.h"
#include "corvel/core/scene.h"
#include "tests/fuzz/fuzz_common.h"

namespace {

constexpr std::uint64_t kMaxSamples = 1u << 18;

struct PlanDel {
  void operator()(corvel_plan_t* p) const { corvel_free(p); }
};
using Plan = std::unique_ptr<corvel_plan_t, PlanDel>;

// Whether the blob's scene text is small enough to prepare and render here.
bool small_enough(const std::uint8_t* data, std::size_t size) {
  if (size < 24) return true;  // refused by the header check
  std::uint64_t j;
  std::memcpy(&j, data + 16, 8);
  if (j > size - 24) return true;  // refused: the text does not fit
  const std::string text(reinterpret_cast<const char*>(data + 24), j);
  scene_t* s = scene_parse(text.c_str(), nullptr);
  if (!s) return true;
  bool ok = true;
  unsigned __int128 total = 0;
  for (std::uint64_t h = 0; h < s->n_segments; ++h) {
    const scene_segment_t& g = s->segments[h];
    const unsigned __int128 span = static_cast<unsigned __int128>(g.num_samples) +
                                   (g.off_samples_ranged ? g.off_samples_hi : g.off_samples) +
                                   (g.delay_samples_ranged ? g.delay_samples_hi : g.delay_samples);
    total += span * (g.repeats ? g.repeats : 1) +
             static_cast<unsigned __int128>(g.num_samples) * (g.n_sources + 1);
  }
  ok = total <= kMaxSamples;
  scene_free(s);
  return ok;
}

std::vector<cf32_t> render(const corvel_plan_t* p, const char* ov) {
  const std::uint64_t len = corvel_len(p);
  std::vector<cf32_t> out(len + 4, cf32_t{7.0f, 7.0f});
  const std::uint64_t n = corvel_render(p, ov, out.data());
  if (n > len) kvfuzz::fail("rendered past the length");
  for (std::size_t i = len; i < out.size(); ++i)
    if (out[i].re != 7.0f || out[i].im != 7.0f) kvfuzz::fail("render wrote past the length");
  out.resize(n);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (!small_enough(data, size)) return 0;
  Plan p(corvel_restore(data, size));
  if (!p) return 0;
  const std::uint64_t bytes = corvel_save_bytes(p.get());
  std::vector<std::uint8_t> blob(bytes);
  if (corvel_save(p.get(), blob.data()) != bytes) kvfuzz::fail("save wrote another size");
  Plan q(corvel_restore(blob.data(), blob.size()));
  if (!q) kvfuzz::fail("a saved blob does not restore");
  if (corvel_save_bytes(q.get()) != bytes) kvfuzz::fail("the twin's blob has another size");
  for (const char* ov : {"", R"({"snr": 3, "seed": 11})"}) {
    const auto a = render(p.get(), ov);
    const auto b = render(q.get(), ov);
    if (a.size() != b.size() || std::memcmp(a.data(), b.data(), a.size() * sizeof(cf32_t)) != 0)
      kvfuzz::fail("a restored twin renders differently");
  }
  return 0;
}

void kv_fuzz_seeds(kvfuzz::SeedWriter& w) {
  const char* scenes[] = {
      R"({"segments": [{"type": "tone", "freq": 10, "fs": 100, "num_samples": 64}]})",
      R"({"segments": [{"type": "bpsk", "snr": 5, "sps": 4, "num_samples": 500, "repeats": 2,
          "off_samples": [0, 30]}]})",
      R"({"segments": [{"num_samples": 400, "sum": [{"type": "tone", "background": true},
          {"type": "qpsk", "snr": 8}, {"type": "pn", "snr": 12}]},
          {"type": "bits", "pattern": "1100", "asm": true, "conv": true, "num_samples": 256}]})",
      R"({"segments": [{"num_samples": 300, "sum": [{"type": "chirp", "freq": -5, "f_end": 5},
          {"type": "noise", "level": -10}]}, {"type": "noise", "num_samples": 40}]})",
  };
  for (const char* s : scenes) {
    Plan p(corvel_prepare(s));
    if (!p) kvfuzz::fail("a seed scene does not prepare");
    std::vector<std::uint8_t> blob(corvel_save_bytes(p.get()));
    corvel_save(p.get(), blob.data());
    w.write({}, blob);
    // The same blob cut inside its cache area.
    blob.resize(blob.size() - 9);
    w.write({}, blob);
  }
}
