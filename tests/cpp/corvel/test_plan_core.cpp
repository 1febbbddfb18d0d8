// Composition engine and plan blob: gap draws, the fork-join, the noise stream of a
// render against the generators it stands for, thread-count independence of the
// caches, restored caches, and refusal reasons.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <cstdlib>
#include <string>
#include <tuple>
#include <vector>

#include <unistd.h>

#include "corvel/core/gen.h"
#include "corvel/core/levels.h"
#include "corvel/core/plan.h"
#include "corvel/core/scene.h"

namespace {

// Deleter so a Plan frees its plan through corvel_free when it leaves scope, including when a
// failed ASSERT returns early.
struct PlanDel {
  void operator()(corvel_plan_t* p) const { corvel_free(p); }
};
using Plan = std::unique_ptr<corvel_plan_t, PlanDel>;

// Prepares a scene with the given worker count and copies the refusal text into why; the buffer
// starts empty, so a prepare that writes nothing yields "".
Plan prepare(const std::string& s, std::uint32_t workers = 0, std::string* why = nullptr) {
  char buf[512] = "";
  corvel_prepare_opts_t o{};
  o.workers = workers;
  o.why = buf;
  o.why_cap = sizeof buf;
  Plan p(corvel_prepare_ex(s.c_str(), &o));
  if (why) *why = buf;
  return p;
}

// Sizes the buffer to the plan's full length, then trims it to the count corvel_render reports, so
// a short render shows up as a size mismatch rather than as trailing zeros.
std::vector<cf32_t> render(const corvel_plan_t* p, const char* ov) {
  std::vector<cf32_t> out(corvel_len(p));
  out.resize(corvel_render(p, ov, out.data()));
  return out;
}

// Sizes are compared first, so memcmp never reads past the end of the shorter run.
bool same(const std::vector<cf32_t>& a, const std::vector<cf32_t>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(cf32_t)) == 0;
}

// Fixed keys give fixed draws: changing the third argument, or the fifth from 0x40 to 0x20, moves
// the result, and each draw lies within the bounds given by the last two arguments.
TEST(DrawRange, KnownVectors) {
  EXPECT_EQ(draw_range(1, 0, 0, 0, 0x40, 0, 1000), 805u);
  EXPECT_EQ(draw_range(1, 0, 1, 0, 0x40, 0, 1000), 919u);
  EXPECT_EQ(draw_range(1, 0, 0, 0, 0x20, 0, 1000), 394u);
  EXPECT_EQ(draw_range(7, 0, 0, 1, 0x20, 100, 200), 176u);
  // Only the low 16 bits of the instance and 24 bits of the segment reach the key.
  EXPECT_EQ(draw_range(3, 0, 5, 2, 0x40, 0, 1u << 30), draw_range(3, 0, 5 + 65536, 2, 0x40, 0, 1u << 30));
  EXPECT_EQ(draw_range(3, 0, 5, 2, 0x40, 0, 1u << 30), draw_range(3, 0, 5, 2 + (1u << 24), 0x40, 0, 1u << 30));
  // An empty range, low equal to high, returns that bound.
  EXPECT_EQ(draw_range(9, 0, 0, 0, 0x40, 42, 42), 42u);
}

// Worker counts from 0 to 64 must each touch every one of the 1000 indices exactly once; atomic
// counters make a double visit visible even when two threads race on it.
TEST(ParallelFor, EveryIndexExactlyOnceForAnyWorkerCount) {
  for (std::uint32_t w : {0u, 1u, 2u, 3u, 8u, 64u}) {
    std::vector<std::atomic<int>> hits(1000);
    parallel_for_workers(hits.size(), [](std::uint64_t i, void* c) {
      (*static_cast<std::vector<std::atomic<int>>*>(c))[i].fetch_add(1);
    }, &hits, w);
    for (auto& h : hits) ASSERT_EQ(h.load(), 1) << w;
  }
  int calls = 0;
  // A zero-length loop calls the body no times.
  parallel_for(0, [](std::uint64_t, void* c) { ++*static_cast<int*>(c); }, &calls, 0);
  EXPECT_EQ(calls, 0);
  // Serial runs in order on this thread.
  std::vector<std::uint64_t> order;
  // One worker runs the body serially on the calling thread, so the vector needs no lock.
  parallel_for(5, [](std::uint64_t i, void* c) { static_cast<std::vector<std::uint64_t>*>(c)->push_back(i); },
               &order, 1);
  EXPECT_EQ(order, (std::vector<std::uint64_t>{0, 1, 2, 3, 4}));
}

// The render's noise is the noise of a generator made for each instance, with the
// instance reseeding: (cache + noise) times the gain for a single noisy source.
TEST(Render, SingleNoisyNoiseIsTheGeneratorsNoisePerInstance) {
  // One noisy BPSK source repeated three times: the plan caches 3000 clean samples once, and each
  // repeat adds its own noise.
  const char* scene =
      R"({"segments": [{"type": "bpsk", "snr": 6, "sps": 4, "seed": 5, "level": -3,
          "num_samples": 3000, "repeats": 3}]})";
  Plan p = prepare(scene);
  ASSERT_TRUE(p);
  std::unique_ptr<scene_t, void (*)(scene_t*)> sc(scene_parse(scene, nullptr), scene_free);
  ASSERT_TRUE(sc);
  const scene_source_t& src = sc->segments[0].sources[0];
  const std::uint64_t n = 3000;
  // First with no override, so the scene's snr 6 and seed 5 hold, then with an override whose snr
  // and seed must replace them in the noise.
  for (auto [ov, snr, seed] : {std::tuple<const char*, double, std::uint32_t>{"", 6.0, 5u},
                               {R"({"snr": 12.5, "seed": 99})", 12.5, 99u}}) {
    const std::vector<cf32_t> got = render(p.get(), ov);
    ASSERT_EQ(got.size(), 3 * n);
    std::uint64_t len = 0;
    // Cache 0 holds one instance's signal, 3000 samples, which every repeat reuses.
    const cf32_t* cache = corvel_cache(p.get(), 0, &len);
    ASSERT_EQ(len, n);
    const float g = corvel_gain(p.get(), 0);
    scene_source_t copy{};
    // The generator is built from a copy, so the parsed scene's source stays untouched; the copy
    // takes the render's seed.
    ASSERT_EQ(source_copy(&copy, &src, 0), 0);
    copy.seed = static_cast<std::int32_t>(seed);
    for (std::uint64_t k = 0; k < 3; ++k) {
      // Instance index k with no seed advance rebuilds the stream the render uses for repeat k;
      // gen_noise draws only the noise part.
      source_gen_t* gen = gen_create(&copy, 1.0, n, 0.0, snr, 0.0, 0, SEED_ADVANCE_NONE, k);
      ASSERT_NE(gen, nullptr);
      std::vector<cf32_t> z(n);
      gen_noise(gen, z.data(), n);
      gen_destroy(gen);
      for (std::uint64_t i = 0; i < n; ++i) {
        // Adding 0.0f, then the cache, then the noise, and only then applying the gain repeats the
        // render's order of float operations, which exact equality needs.
        const float re = (0.0f + cache[i].re + z[i].re) * g;
        const float im = (0.0f + cache[i].im + z[i].im) * g;
        ASSERT_EQ(got[k * n + i].re, re) << k << " " << i;
        ASSERT_EQ(got[k * n + i].im, im) << k << " " << i;
      }
    }
    // Frees what source_copy allocated, once per override case.
    source_release(&copy);
  }
}

// A noise source's noise is one stream per instance, in the order delay gap, signal,
// off gap, at the noise level; a disabled cache adds nothing to it.
TEST(Render, NoiseSourceStreamRunsThroughGapsAndSignal) {
  // Each instance is 5 delay, 700 signal and 3 off samples, so it is 708 samples long, and there
  // are two instances.
  const char* scene =
      R"({"segments": [{"num_samples": 700, "delay_samples": 5, "off_samples": 3, "repeats": 2,
          "sum": [{"type": "tone", "freq": 0.01}, {"type": "noise", "level": -10, "seed": 9}]}]})";
  Plan p = prepare(scene);
  ASSERT_TRUE(p);
  // The tone is disabled, so the output is the noise source alone, under the override seed 21.
  const std::vector<cf32_t> got = render(p.get(), R"({"enable": [false], "seed": 21})");
  ASSERT_EQ(got.size(), 2u * 708u);
  scene_source_t noise{};
  noise.type = SRC_NOISE;
  noise.seed = 21;
  const float g = level_gain(-10.0);
  for (std::uint64_t k = 0; k < 2; ++k) {
    source_gen_t* gen = gen_create(&noise, 1.0, 700, 0.0, 100.0, 0.0, 0, SEED_ADVANCE_NONE, k);
    ASSERT_NE(gen, nullptr);
    // The generator is asked for all 708 samples, so one stream covers delay gap, signal and off
    // gap in that order.
    std::vector<cf32_t> z(708);
    gen_noise(gen, z.data(), z.size());
    gen_destroy(gen);
    for (std::uint64_t i = 0; i < 708; ++i) {
      // Adding 0.0f before the scaled noise mirrors the zero contribution of the disabled cache.
      ASSERT_EQ(got[k * 708 + i].re, 0.0f + g * z[i].re) << k << " " << i;
      ASSERT_EQ(got[k * 708 + i].im, 0.0f + g * z[i].im) << k << " " << i;
    }
  }
  // Gap noise off: the gaps stay silent and the signal keeps the same noise.
  std::string quiet = scene;
  // Inserts "gap_noise": "off" just before the "sum" key, leaving the rest of the scene unchanged.
  quiet.insert(quiet.find("\"sum\""), R"("gap_noise": "off", )");
  Plan q = prepare(quiet);
  ASSERT_TRUE(q);
  const std::vector<cf32_t> silent = render(q.get(), R"({"enable": [false], "seed": 21})");
  // With gap noise off, the 5 delay samples and the 3 off samples of the first instance are
  // exactly zero.
  for (std::uint64_t i = 0; i < 5; ++i) ASSERT_EQ(silent[i].re, 0.0f);
  for (std::uint64_t i = 705; i < 708; ++i) ASSERT_EQ(silent[i].re, 0.0f);
  EXPECT_EQ(silent[5].re, got[0].re);  // the signal's noise starts where the stream starts
}

TEST(Prepare, CachesAndRendersDoNotDependOnTheWorkerCount) {
  // Two background sources, three foreground ones, long enough to run in parallel.
  const std::string scene = R"({"segments": [{"fs": 1e6, "num_samples": 20000, "sum": [
      {"type": "tone", "freq": 1000, "level": -10, "background": true},
      {"type": "chirp", "freq": -5e4, "f_end": 5e4, "level": -12, "background": true},
      {"type": "bpsk", "sps": 8, "snr": 10, "pulse": "rrc"},
      {"type": "qpsk", "sps": 4, "seed": 3, "freq": 2e4, "level": 0, "snr": 15},
      {"type": "pn", "sps": 2, "level": -20}]},
      {"fs": 1e6, "num_samples": 5000, "type": "tone", "freq": 10}]})";
  // The single-worker plan supplies the reference caches that every other worker count, 0
  // included, must match bit for bit.
  Plan one = prepare(scene, 1);
  ASSERT_TRUE(one);
  // Background sources fold into one cache, so the count is 5: one background sum plus three
  // foreground sources in the first segment, and one source in the second.
  ASSERT_EQ(corvel_n_sources(one.get()), 5u);
  for (std::uint32_t w : {2u, 3u, 7u, 0u}) {
    Plan many = prepare(scene, w);
    ASSERT_TRUE(many);
    for (std::uint64_t i = 0; i < corvel_n_sources(one.get()); ++i) {
      std::uint64_t la = 0, lb = 0;
      const cf32_t* a = corvel_cache(one.get(), i, &la);
      const cf32_t* b = corvel_cache(many.get(), i, &lb);
      ASSERT_EQ(la, lb);
      // Caches must agree byte for byte, not just closely, so splitting the work across threads
      // must leave the order of float sums unchanged.
      ASSERT_EQ(std::memcmp(a, b, la * sizeof(cf32_t)), 0) << "cache " << i << " workers " << w;
      ASSERT_EQ(corvel_gain(one.get(), i), corvel_gain(many.get(), i));
    }
    // The same override rendered on both plans must give identical output, noise included.
    EXPECT_TRUE(same(render(one.get(), R"({"snr": 3, "seed": 4})"),
                     render(many.get(), R"({"snr": 3, "seed": 4})")));
  }
}

TEST(Prepare, BackgroundSumIsTheScaledSumInSceneOrder) {
  const std::string scene = R"({"segments": [{"fs": 1000, "num_samples": 5000, "sum": [
      {"type": "tone", "freq": 50, "level": -6, "background": true},
      {"type": "tone", "freq": -120, "level": 3, "background": true},
      {"type": "tone", "freq": 7}]}]})";
  // The two background tones become cache 0, with each tone's level applied inside the sum and
  // gain 1.0 left for the cache itself; the foreground tone has its own cache.
  Plan p = prepare(scene, 4);
  ASSERT_TRUE(p);
  ASSERT_EQ(corvel_n_sources(p.get()), 2u);
  EXPECT_EQ(corvel_gain(p.get(), 0), 1.0f);
  std::unique_ptr<scene_t, void (*)(scene_t*)> sc(scene_parse(scene.c_str(), nullptr), scene_free);
  std::vector<cf32_t> want(5000, cf32_t{0, 0}), x(5000);
  for (int s = 0; s < 2; ++s) {
    const scene_source_t& src = sc->segments[0].sources[s];
    // Each background tone is generated alone, with its own frequency, as instance 0.
    source_gen_t* g = gen_create(&src, 1000, 5000, src.freq, 100, 0, 0, SEED_ADVANCE_NONE, 0);
    gen_step(g, x.data(), x.size());
    gen_destroy(g);
    const float gain = level_gain(src.level);
    for (int i = 0; i < 5000; ++i) {
      // Accumulating from zero in scene order, first tone then second, reproduces the sum's
      // rounding, so memcmp can demand equal bits.
      want[i].re = want[i].re + x[i].re * gain;
      want[i].im = want[i].im + x[i].im * gain;
    }
  }
  std::uint64_t len = 0;
  const cf32_t* sum = corvel_cache(p.get(), 0, &len);
  ASSERT_EQ(len, 5000u);
  EXPECT_EQ(std::memcmp(sum, want.data(), len * sizeof(cf32_t)), 0);
}

TEST(Blob, RestoredCachesAreTakenFromTheBlob) {
  // A tone at freq 10, fs 100 starts at phase zero, so its first sample has real part 1.0.
  const std::string scene = R"({"segments": [{"type": "tone", "freq": 10, "fs": 100, "num_samples": 16}]})";
  Plan p = prepare(scene);
  ASSERT_TRUE(p);
  std::vector<std::uint8_t> blob(corvel_save_bytes(p.get()));
  ASSERT_EQ(corvel_save(p.get(), blob.data()), blob.size());
  // The blob holds the scene text, 40 bytes of fixed fields and 16 samples of 8 bytes each, so its
  // size is scene.size() + 168.
  ASSERT_EQ(blob.size(), scene.size() + 32 + 8 + 16 * 8);
  // Mark the blob's cache: a restore that takes it renders the mark.
  const std::size_t first_sample = 24 + scene.size() + 8 + 8;
  const float mark = 42.0f;
  // Overwrites the real part of cache sample 0 with 42.0.
  std::memcpy(&blob[first_sample], &mark, 4);
  Plan r(corvel_restore(blob.data(), blob.size()));
  ASSERT_TRUE(r);
  // Rendering 42 shows that the restore used the blob's cache instead of synthesising it.
  EXPECT_EQ(render(r.get(), "")[0].re, 42.0f);
  // A foreign stamp: synthesised again.
  blob[8] ^= 1;
  Plan s(corvel_restore(blob.data(), blob.size()));
  ASSERT_TRUE(s);
  // The rebuilt cache gives the tone's own first sample, 1.0, not the mark.
  EXPECT_EQ(render(s.get(), "")[0].re, 1.0f);
  // Null plans and null blobs are refused: zero bytes, or a null plan.
  EXPECT_EQ(corvel_save(nullptr, blob.data()), 0u);
  EXPECT_EQ(corvel_save_bytes(nullptr), 0u);
  EXPECT_EQ(corvel_restore(nullptr, 100), nullptr);
}

TEST(Blob, DumpAndLoad) {
  Plan p = prepare(R"({"segments": [{"type": "bpsk", "snr": 3, "num_samples": 100}]})");
  ASSERT_TRUE(p);
  // A dump into a directory that does not exist fails with -1.
  EXPECT_EQ(corvel_dump(p.get(), "/nonexistent-dir/x/plan.bin"), -1);
  EXPECT_EQ(corvel_dump(nullptr, "/tmp/x"), -1);
  EXPECT_EQ(corvel_dump(p.get(), nullptr), -1);
  // mkstemp replaces the X's with a unique name and creates the file; the descriptor is closed so
  // that corvel_dump opens the path itself.
  char path[] = "/tmp/corvel_plan_XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  ASSERT_EQ(corvel_dump(p.get(), path), 0);
  Plan q(corvel_load(path));
  ASSERT_TRUE(q);
  // The loaded plan renders the same bits as the plan it was dumped from, under the same seed.
  EXPECT_TRUE(same(render(p.get(), R"({"seed": 3})"), render(q.get(), R"({"seed": 3})")));
  std::remove(path);
  // Once the file is removed, loading gives null.
  EXPECT_EQ(corvel_load(path), nullptr);
  EXPECT_EQ(corvel_load(nullptr), nullptr);
}

TEST(Prepare, RefusalsSayWhy) {
  struct Case {
    const char* scene;
    const char* why;
  } cases[] = {
      {"not json", "the scene is not valid JSON"},
      {R"({"segments": []})", "\"segments\" must be a non-empty array"},
      {R"({"segments": [{"type": "tone", "num_samples": 8}, {"type": "wave", "num_samples": 8}]})",
       "segment 2, source 1: the source cannot be parsed"},
      {R"({"segments": [{"fs": 48000, "type": "tone", "num_samples": 8},
                        {"fs": 44100, "type": "tone", "num_samples": 8}]})",
       "segment 2: fs 44100 differs from the first segment's 48000"},
      {R"({"segments": [{"num_samples": 8, "sum": [{"type": "tone"}, {"type": "tone"},
                        {"type": "tone", "freq": [100, 200]}]}]})",
       "segment 1, source 3: ranged values cannot be prepared"},
      {R"({"repeat": true, "segments": [{"type": "tone", "num_samples": 8}]})",
       "a scene with \"repeat\" cannot be prepared"},
      {R"({"segments": [{"type": "tone", "num_samples": [8, 16]}]})",
       "segment 1: a ranged num_samples cannot be prepared"},
      {R"({"segments": [{"type": "tone"}]})", "segment 1: num_samples must be above 0"},
      {R"({"segments": [{"type": "noise", "num_samples": 8}]})",
       "the scene has no signal source to cache"},
      {R"({"segments": [{"num_samples": 8, "sum": [{"type": "noise"}, {"type": "tone"}]}]})",
       "segment 1, source 1: the noise source must be the last source"},
      {R"({"segments": [{"num_samples": 8, "sum": [{"type": "tone"}, {"type": "noise"}, {"type": "noise"}]}]})",
       "segment 1: more than one noise source"},
      {R"({"segments": [{"num_samples": 8, "sum": [{"type": "tone"}, {"type": "tone", "background": true}]}]})",
       "segment 1, source 2: a background source follows a foreground source"},
      {R"({"segments": [{"num_samples": 8, "type": "tone", "doppler": 3}]})",
       "segment 1, source 1: Doppler cannot be prepared"},
      {R"({"segments": [{"num_samples": 8, "sum": [{"type": "bpsk", "snr": 5}, {"type": "qpsk", "snr": 5, "level": 2}]}]})",
       "segment 1, source 2: a noisy source after the first one of a sum must have level 0"},
      {R"({"segments": [{"num_samples": 8, "type": "tone", "asm": true}]})",
       "--acq-code/--sync frame a waveform"},
      {R"({"segments": [{"num_samples": 8, "type": "bpsk", "pn_length": 99}]})",
       "segment 1, source 1: its generator cannot be created"},
      {R"({"segments": [{"num_samples": 4000000000000000000, "repeats": 10, "type": "tone"}]})",
       "segment 1: the rendered length overflows 64 bits"},
  };
  for (const Case& c : cases) {
    std::string why;
    Plan p = prepare(c.scene, 0, &why);
    EXPECT_FALSE(p) << c.scene;
    // rfind at position 0 checks that the reason begins with the expected text, so any detail
    // after it is allowed.
    EXPECT_EQ(why.rfind(c.why, 0), 0u) << c.scene << "\n got: " << why;
    // The plain corvel_prepare refuses the same scenes.
    EXPECT_EQ(corvel_prepare(c.scene), nullptr);
  }
  // why starts non-empty, so the check below shows the helper overwrote it with an empty reason.
  std::string why = "x";
  Plan ok = prepare(R"({"segments": [{"type": "tone", "num_samples": 8}]})", 0, &why);
  EXPECT_TRUE(ok);
  EXPECT_EQ(why, "");
}

}  // namespace
