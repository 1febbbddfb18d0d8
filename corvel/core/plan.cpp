/*
 * Turns a scene text into a plan of precomputed per-source sample caches, then renders the scene
 * from those caches any number of times, with optional SNR, seed, gain, phase and enable
 * overrides. prepare parses and checks the scene and lays out each segment's caches: an optional
 * background sum first, then the foreground caches. It fills them through parallel_for_workers,
 * and a segment with two or more caches also gets a combined buffer. render walks every segment
 * and repeat, writing a delay gap, the signal and an off gap, and adds noise from a per-instance
 * noise_rng_t stream. render only reads the plan, and the output must hold corvel_len samples.
 */
#include "corvel/core/plan.h"

#include <cJSON.h>

#include <atomic>
#include <cfloat>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "common/core/guard.h"
#include "common/core/owned.h"
#include "corvel/core/gen.h"
#include "corvel/core/levels.h"
#include "corvel/core/noise.h"
#include "corvel/core/scene.h"

namespace {

// Mixes the per-instance noise seed. Instance k > 0 of a segment reseeds with seed ^ (k * this),
// wrapping in 32 bits, so repeats get different noise streams while instance 0 keeps the plain
// seed.
constexpr std::uint32_t kInstanceMix = 0x9E3779B9u;
// Salts passed to draw_range, so the off draw and the delay draw of one instance use different
// keys.
constexpr std::uint32_t kSaltOff = 0x20;
constexpr std::uint32_t kSaltDelay = 0x40;
// Bits of plan_segment_t::gap_flags. When a bit is set, each instance draws that gap from [lo, hi]
// instead of using lo.
constexpr std::uint32_t kGapOffRanged = 0x20;
constexpr std::uint32_t kGapDelayRanged = 0x40;
// Segments shorter than this are built on the calling thread.
constexpr std::uint64_t kParallelMin = 4096;
// Background sums: scratch bytes per batch, and samples per parallel add block.
constexpr std::uint64_t kBatchBytes = std::uint64_t(1) << 28;
// Blocks cover disjoint sample ranges, so parallel blocks never write the same sample.
constexpr std::uint64_t kAddBlock = 32768;
// Samples per render block: the output block stays in cache while every cache
// and the noise are added into it.
constexpr std::uint64_t kRenderBlock = 2048;

// Frees with the 64-byte aligned array form of operator delete, the same form alloc_samples
// allocates with.
struct CacheDeleter {
  void operator()(cf32_t* p) const { ::operator delete[](p, std::align_val_t(64)); }
};
using CacheBuf = std::unique_ptr<cf32_t, CacheDeleter>;

CacheBuf alloc_samples(std::uint64_t n) {
  // Refuses zero and counts above 2^60, so n * sizeof(cf32_t) cannot overflow. The nothrow
  // allocation returns null on failure, so callers test the result rather than catch.
  if (n == 0 || n > (std::uint64_t(1) << 60)) return nullptr;
  void* p = ::operator new[](n * sizeof(cf32_t), std::align_val_t(64), std::nothrow);
  return CacheBuf(static_cast<cf32_t*>(p));
}

using GenPtr = kv::owned<source_gen_t, gen_destroy>;

}  // namespace

// How to render one segment: which caches it reads, its length and repeat count, its gap ranges,
// and how its noise is made and levelled.
struct plan_segment_t {
  // The segment's caches are the contiguous plan indices [first_cache, first_cache + cache_count).
  // The count is 0 for a segment of noise alone.
  std::uint64_t cache_count = 0;
  std::uint64_t first_cache = 0;
  std::uint64_t num_samples = 0;
  // Instances rendered back to back; a scene value of 0 is stored as 1.
  std::uint64_t repeats = 1;
  std::uint32_t gap_flags = 0;
  // off is the gap after the signal and delay the gap before it. lo is the fixed value or the
  // start of the range; hi is read only when the matching gap_flags bit is set.
  std::uint64_t off_lo = 0, off_hi = 0;
  std::uint64_t delay_lo = 0, delay_hi = 0;
  // Nonzero keeps both gaps silent even when the segment is noisy.
  std::uint32_t gap_noise_off = 0;
  // Seed of the gap draws: the low 32 bits of the first source's seed, unless a render overrides
  // the seed.
  std::uint32_t timing_seed = 0;
  // has_noise: the segment has a noise source or is one noisy source. single_noisy: the segment is
  // one non-noise source with an SNR below SNR_NOISELESS; its cache holds the signal without
  // noise, and render adds that noise itself.
  std::uint32_t has_noise = 0;
  std::uint32_t single_noisy = 0;
  // The noise source (or the single noisy source), without its frame description,
  // and whether a generator can be made for it at all (everything but its noise
  // deviation, which depends on the SNR of a render).
  scene_source_t noise{};
  // Set once noise holds a source_copy, which the destructor then releases.
  bool owns_noise = false;
  bool noise_buildable = false;
  // Noise reference: the noise level, and when not absolute the reference source's
  // parameters for re-levelling under an SNR override.
  bool noise_absolute = true;
  // The level of the noise source, or of the single noisy source, as the scene gives it.
  double noise_level = 0.0;
  double ref_level = 0.0;
  // Filled only when noise_absolute is false.
  std::int32_t ref_type = 0, ref_mode = 0, ref_sps = 0;
  std::uint64_t ref_data_code_len = 0;
  double ref_fs = 0.0, ref_symbol_rate = 0.0;

  plan_segment_t() = default;
  // Copying is deleted because two copies would both release noise.
  plan_segment_t(const plan_segment_t&) = delete;
  plan_segment_t& operator=(const plan_segment_t&) = delete;
  ~plan_segment_t() {
    if (owns_noise) source_release(&noise);
  }
};

struct corvel_plan_t {
  std::vector<std::unique_ptr<plan_segment_t>> segments;
  // Counts caches, not scene sources: a background sum counts as one. The override arrays of
  // corvel_render are indexed by cache.
  std::uint64_t n_sources = 0;
  std::vector<CacheBuf> caches;
  // Each entry is the num_samples of that cache's segment.
  std::vector<std::uint64_t> cache_len;
  // Linear gain of each cache, from level_gain of its source's level. A background sum has gain 1
  // because its sources' gains are applied while summing.
  std::vector<float> gains;
  // Per segment of two or more caches: the sum of its caches at their own gains, in
  // cache order, so a render without per-cache overrides reads one buffer instead of
  // every cache (the same additions in the same order: the same samples). Null for
  // other segments.
  std::vector<CacheBuf> combined;
  double fs = 0.0;
  // Samples a render may write, summed over segments with each ranged gap at its upper bound. A
  // render returns at most this and clears the rest.
  std::uint64_t length = 0;
  // A copy of the scene text, returned by corvel_text.
  std::string text;
};

namespace {

// ---------------------------------------------------------------- refusal reasons

struct Why {
  // The caller's reason buffer. Without one, set does nothing.
  char* buf = nullptr;
  std::size_t cap = 0;
  void set(const char* fmt, ...) __attribute__((format(printf, 2, 3))) {
    if (!buf || cap == 0) return;
    va_list ap;
    va_start(ap, fmt);
    // vsnprintf cuts the text to cap - 1 characters and always ends it with a terminator.
    std::vsnprintf(buf, cap, fmt, ap);
    va_end(ap);
  }
};

using ull = unsigned long long;

// The shortest decimal text that reads back as v.
std::string num(double v) {
  char b[64];
  // Tries precisions 6 to 17 and stops at the first text that reads back exactly; 17 significant
  // digits always reproduce a double. Example: 0.1 stops at 6 as "0.1", while 1.0 / 3 needs 16.
  // NaN never compares equal, so the isnan test stops it at 6.
  for (int prec = 6; prec <= 17; ++prec) {
    std::snprintf(b, sizeof b, "%.*g", prec, v);
    if (std::strtod(b, nullptr) == v || std::isnan(v)) break;
  }
  return b;
}

// Why scene_parse refused a text without a framing message: the first rule the
// text breaks that can be found without the parser's internals.
void diagnose_parse(const char* json, Why& why) {
  // Reparses with cJSON only to find a reason. The checks run in order and the first failure wins,
  // so a text that breaks several rules reports the earliest one.
  cJSON* root = cJSON_Parse(json);
  if (!root) {
    why.set("the scene is not valid JSON");
    return;
  }
  std::unique_ptr<cJSON, void (*)(cJSON*)> guard(root, cJSON_Delete);
  const cJSON* segs = cJSON_GetObjectItemCaseSensitive(root, "segments");
  if (!cJSON_IsArray(segs) || cJSON_GetArraySize(segs) == 0) {
    why.set("\"segments\" must be a non-empty array");
    return;
  }
  ull h = 0;
  const cJSON* seg;
  // h counts segments from 1, as the reasons print them.
  cJSON_ArrayForEach(seg, segs) {
    ++h;
    const cJSON* sum = cJSON_GetObjectItemCaseSensitive(seg, "sum");
    if (sum && cJSON_GetObjectItemCaseSensitive(seg, "type")) {
      why.set("segment %llu: has both \"sum\" and \"type\"", h);
      return;
    }
    std::vector<const cJSON*> items;
    // When "sum" is an array, each of its elements is a source; otherwise the segment object
    // itself is its one source.
    if (cJSON_IsArray(sum)) {
      if (cJSON_GetArraySize(sum) == 0) {
        why.set("segment %llu: \"sum\" is empty", h);
        return;
      }
      const cJSON* s;
      cJSON_ArrayForEach(s, sum) items.push_back(s);
    } else {
      items.push_back(seg);
    }
    for (std::size_t j = 0; j < items.size(); ++j) {
      scene_source_t src{};
      if (source_parse(items[j], &src) != 0) {
        why.set("segment %llu, source %llu: the source cannot be parsed (a missing or unknown "
                "\"type\", or a malformed generator, symbol list or frame object)",
                h, ull(j + 1));
        return;
      }
      // A source that parses is released at once; only whether it parses matters here.
      source_release(&src);
    }
    // Each count may be a number or a two-element [lo, hi] range. Other shapes are not flagged
    // here, and values at or above 2^64 do not fit in 64 bits.
    for (const char* key : {"num_samples", "off_samples", "delay_samples", "repeats"}) {
      const cJSON* it = cJSON_GetObjectItemCaseSensitive(seg, key);
      bool bad = false;
      if (cJSON_IsNumber(it)) {
        bad = !std::isfinite(it->valuedouble) || it->valuedouble < 0 || it->valuedouble >= 0x1p64;
      } else if (cJSON_IsArray(it) && cJSON_GetArraySize(it) == 2) {
        const cJSON* a = cJSON_GetArrayItem(it, 0);
        const cJSON* b = cJSON_GetArrayItem(it, 1);
        if (cJSON_IsNumber(a) && cJSON_IsNumber(b)) {
          const double lo = a->valuedouble, hi = b->valuedouble;
          bad = !std::isfinite(lo) || !std::isfinite(hi) || lo < 0 || hi < lo || hi >= 0x1p64;
        }
      }
      if (bad) {
        why.set("segment %llu: \"%s\" must be a non-negative count (and a range [lo, hi] "
                "needs lo <= hi)", h, key);
        return;
      }
    }
    // The shared noise floor: every noisy source after the first must be at level 0.
    if (items.size() >= 2) {
      bool has_noise_src = false, seen_noisy = false;
      std::vector<scene_source_t> srcs(items.size());
      // Parses again: every item already parsed above, and all of them are released before the
      // reason is set.
      for (std::size_t j = 0; j < items.size(); ++j) source_parse(items[j], &srcs[j]);
      for (auto& s : srcs) has_noise_src |= s.type == SRC_NOISE;
      std::size_t bad = 0;
      // Checked only when the sum has no noise source. The first noisy source then sets the floor,
      // and bad records the 1-based index of the first later noisy source whose level is not 0.
      if (!has_noise_src)
        for (std::size_t j = 0; j < srcs.size() && !bad; ++j) {
          const auto& s = srcs[j];
          if (s.type == SRC_NOISE || !(s.snr < SNR_NOISELESS)) continue;
          if (seen_noisy && !(s.level == 0.0)) bad = j + 1;
          seen_noisy = true;
        }
      for (auto& s : srcs) source_release(&s);
      if (bad) {
        why.set("segment %llu, source %llu: a noisy source after the first one of a sum must "
                "have level 0 (its SNR sets its level above the shared noise floor)", h, ull(bad));
        return;
      }
    }
  }
  // No rule found broken: a generic reason.
  why.set("the scene cannot be parsed");
}

// ---------------------------------------------------------------- preparation

struct FgJob {
  // One cache fill: either a copy of a restored entry or the output of a new generator.
  const scene_source_t* src;
  double fs;
  std::uint64_t n;
  double snr;
  cf32_t* out;                    // n samples
  const corvel_cache_in_t* restored;  // null unless an entry of length n exists
};

// Shared by the worker threads. jobs is only read while jobs run, and the failure marks are
// atomic.
struct BuildCtx {
  std::vector<FgJob> jobs;
  std::atomic<bool> failed{false};
  // Starts at the largest value, so any failing index is lower.
  std::atomic<std::uint64_t> failed_job{~std::uint64_t(0)};
};

// Job i writes only jobs[i].out, so jobs can run in any order.
void run_fg_job(std::uint64_t i, void* ctx) {
  auto* c = static_cast<BuildCtx*>(ctx);
  const FgJob& j = c->jobs[i];
  if (j.restored) {
    // A restored cache is copied as it stands, and its generator is never created.
    std::memcpy(j.out, j.restored->samples, j.n * sizeof(cf32_t));
    return;
  }
  // A new generator per job, stepped once for all n samples; GenPtr destroys it on return.
  GenPtr g(gen_create(j.src, j.fs, j.n, j.src->freq, j.snr, j.src->f_end, 0, SEED_ADVANCE_NONE, 0));
  if (!g) {
    // Keep the lowest failing index so the reason does not depend on scheduling.
    std::uint64_t prev = c->failed_job.load();
    // Example: jobs 5 and 2 fail on different threads. Whichever stores first, the loop lowers
    // failed_job to 2, and a later 5 sees i >= prev and stops.
    while (i < prev && !c->failed_job.compare_exchange_weak(prev, i)) {
    }
    c->failed.exchange(true);
    return;
  }
  gen_step(g.get(), j.out, j.n);
}

struct AddCtx {
  cf32_t* sum;
  std::uint64_t n;
  const std::vector<CacheBuf>* scratch;
  const std::vector<float>* gains;
  std::uint64_t count;
};

// Block b covers samples [b * kAddBlock, min(n, (b + 1) * kAddBlock)). Inside a block the scratch
// buffers are added in index order, so each sample gets its terms in the same order for any worker
// count.
void run_add_block(std::uint64_t b, void* ctx) {
  auto* c = static_cast<AddCtx*>(ctx);
  const std::uint64_t lo = b * kAddBlock;
  const std::uint64_t hi = lo + kAddBlock < c->n ? lo + kAddBlock : c->n;
  cf32_t* s = c->sum;
  for (std::uint64_t k = 0; k < c->count; ++k) {
    const cf32_t* x = (*c->scratch)[k].get();
    const float g = (*c->gains)[k];
    for (std::uint64_t i = lo; i < hi; ++i) {
      s[i].re = s[i].re + x[i].re * g;
      s[i].im = s[i].im + x[i].im * g;
    }
  }
}

struct CombineCtx {
  const corvel_plan_t* plan;
  std::uint64_t first, count, n;
  cf32_t* out;
};

// Loops over caches in cache order inside a block, and each sum has the same form (o + g * x) as
// render's set_scaled and add_scaled. So the combined buffer equals what render writes without
// overrides.
void run_combine_block(std::uint64_t b, void* ctx) {
  auto* c = static_cast<CombineCtx*>(ctx);
  const std::uint64_t lo = b * kAddBlock;
  const std::uint64_t hi = lo + kAddBlock < c->n ? lo + kAddBlock : c->n;
  cf32_t* out = c->out;
  for (std::uint64_t k = c->first; k < c->first + c->count; ++k) {
    const cf32_t* x = c->plan->caches[k].get();
    const float g = c->plan->gains[k];
    for (std::uint64_t i = lo; i < hi; ++i) {
      // The first cache: 0 + its term, as a render adds it to a cleared output.
      const cf32_t o = k == c->first ? cf32_t{0.0f, 0.0f} : out[i];
      out[i].re = o.re + g * x[i].re;
      out[i].im = o.im + g * x[i].im;
    }
  }
}

// A caller-supplied cache i is used only when it has samples and exactly n of them; otherwise the
// cache is generated.
const corvel_cache_in_t* restored_for(const corvel_prepare_opts_t& o, std::uint64_t i,
                                      std::uint64_t n) {
  if (!o.caches || i >= o.n_caches) return nullptr;
  const corvel_cache_in_t& c = o.caches[i];
  return c.samples && c.len == n ? &c : nullptr;
}

std::uint32_t workers_for(const corvel_prepare_opts_t& o, std::uint64_t count, std::uint64_t n) {
  // A single job, or a segment shorter than kParallelMin, runs on the calling thread. Otherwise
  // o.workers is used, where 0 means every online processor.
  if (count < 2 || n < kParallelMin) return 1;
  return o.workers;
}

// Builds the caches of one segment. False (with the reason) on failure.
bool build_segment(corvel_plan_t* plan, const scene_segment_t& seg, const plan_segment_t& ps,
                   std::uint64_t h, const corvel_prepare_opts_t& o, Why& why) {
  const std::uint64_t n = ps.num_samples;
  // Background sources are summed into one cache only when the segment has a non-noise background
  // source and is not single_noisy. Otherwise background sources are treated as foreground.
  const bool has_bg = ps.cache_count > 0 && !ps.single_noisy &&
                      [&] {
                        for (std::uint64_t i = 0; i < seg.n_sources; ++i)
                          if (seg.sources[i].type != SRC_NOISE && seg.sources[i].background)
                            return true;
                        return false;
                      }();
  std::vector<std::uint64_t> fg_src;   // scene indices of the foreground sources
  std::vector<std::uint64_t> bg_src;
  for (std::uint64_t i = 0; i < seg.n_sources; ++i) {
    const scene_source_t& s = seg.sources[i];
    if (s.type == SRC_NOISE) continue;
    if (has_bg && s.background)
      bg_src.push_back(i);
    else
      fg_src.push_back(i);
  }
  // A single noisy source is cached without noise, because render adds it. -1 keeps each source's
  // own SNR.
  const double snr_override = ps.single_noisy ? SNR_NOISELESS : -1.0;
  // Layout: the background sum at first_cache, then the foreground caches in scene order. prepare
  // counted exactly this many caches.
  const std::uint64_t first_fg = ps.first_cache + (has_bg ? 1 : 0);

  // Foreground caches.
  BuildCtx ctx;
  for (std::uint64_t k = 0; k < fg_src.size(); ++k) {
    const std::uint64_t ci = first_fg + k;
    const scene_source_t& s = seg.sources[fg_src[k]];
    // The cache's gain is kept apart from its samples and applied when rendering or combining.
    plan->gains[ci] = level_gain(s.level);
    plan->caches[ci] = alloc_samples(n);
    plan->cache_len[ci] = n;
    if (!plan->caches[ci]) {
      why.set("segment %llu: out of memory for its caches", ull(h + 1));
      return false;
    }
    ctx.jobs.push_back({&s, plan->fs, n, snr_override >= 0 ? snr_override : s.snr,
                        plan->caches[ci].get(), restored_for(o, ci, n)});
  }
  // All foreground jobs of the segment run in one parallel pass.
  parallel_for_workers(ctx.jobs.size(), run_fg_job, &ctx, workers_for(o, ctx.jobs.size(), n));
  if (ctx.failed.load()) {
    // failed_job indexes jobs, which follow fg_src, so fg_src maps it back to the scene source,
    // printed from 1.
    why.set("segment %llu, source %llu: its generator cannot be created (a PN register, frame, "
            "spreading code or pulse that cannot be built)",
            ull(h + 1), ull(fg_src[ctx.failed_job.load()] + 1));
    return false;
  }
  if (!has_bg) return true;

  // Background sum.
  const std::uint64_t ci = ps.first_cache;
  // Gain 1, since each background source's gain is applied as it is added.
  plan->gains[ci] = 1.0f;
  plan->caches[ci] = alloc_samples(n);
  plan->cache_len[ci] = n;
  cf32_t* sum = plan->caches[ci].get();
  if (!sum) {
    why.set("segment %llu: out of memory for its caches", ull(h + 1));
    return false;
  }
  // A restored background sum skips generating every background source.
  if (const corvel_cache_in_t* r = restored_for(o, ci, n)) {
    std::memcpy(sum, r->samples, n * sizeof(cf32_t));
    return true;
  }
  for (std::uint64_t i = 0; i < n; ++i) sum[i] = {0.0f, 0.0f};
  // Batches keep scratch memory near kBatchBytes at 8 bytes per sample. Example: n = 1,000,000
  // gives 2^28 / 8,000,000 = 33 sources per batch; above 2^25 samples each batch holds one source.
  std::uint64_t per = kBatchBytes / (8 * n);
  if (per == 0) per = 1;
  for (std::uint64_t at = 0; at < bg_src.size();) {
    // The batch size: per, or whatever remains when fewer are left.
    const std::uint64_t b = bg_src.size() - at < per ? bg_src.size() - at : per;
    std::vector<CacheBuf> scratch(b);
    std::vector<float> g(b);
    BuildCtx bc;
    for (std::uint64_t k = 0; k < b; ++k) {
      const scene_source_t& s = seg.sources[bg_src[at + k]];
      scratch[k] = alloc_samples(n);
      if (!scratch[k]) {
        why.set("segment %llu: out of memory for its background sum", ull(h + 1));
        return false;
      }
      g[k] = level_gain(s.level);
      // Background sources keep their own SNR, and their noise is baked into the sum.
      bc.jobs.push_back({&s, plan->fs, n, s.snr, scratch[k].get(), nullptr});
    }
    parallel_for_workers(b, run_fg_job, &bc, workers_for(o, b, n));
    if (bc.failed.load()) {
      why.set("segment %llu, source %llu: its generator cannot be created (a PN register, frame, "
              "spreading code or pulse that cannot be built)",
              ull(h + 1), ull(bg_src[at + bc.failed_job.load()] + 1));
      return false;
    }
    // Each batch adds onto the sums of earlier batches, so sources enter in scene order across
    // batches too.
    AddCtx ac{sum, n, &scratch, &g, b};
    const std::uint64_t blocks = (n + kAddBlock - 1) / kAddBlock;
    parallel_for_workers(blocks, run_add_block, &ac, blocks < 2 ? 1 : o.workers);
    at += b;
  }
  return true;
}

// These ranged values are refused, while ranged gaps are allowed because render draws them per
// instance.
constexpr std::uint32_t kRangedRefused =
    RANGED_FREQ | RANGED_SNR | RANGED_LEVEL | RANGED_F_END | RANGED_DOPPLER | RANGED_DOPPLER_RATE;

// Checks the scene, counts the caches of each segment, then builds each segment in turn. It
// returns an owned plan, or null with the reason in why.
corvel_plan_t* prepare(const char* text, const corvel_prepare_opts_t& o, Why& why) {
  if (!text) {
    why.set("no scene text");
    return nullptr;
  }
  const char* message = nullptr;
  // A reason from scene_parse is used when it gives one; otherwise diagnose_parse looks for one.
  std::unique_ptr<scene_t, void (*)(scene_t*)> scene(scene_parse(text, &message), scene_free);
  if (!scene) {
    if (message)
      why.set("%s", message);
    else
      diagnose_parse(text, why);
    return nullptr;
  }
  if (scene->repeat) {
    why.set("a scene with \"repeat\" cannot be prepared (a plan renders the scene once)");
    return nullptr;
  }
  if (scene->continuous) {
    why.set("a scene with \"continuous\" cannot be prepared (a plan renders each segment on its "
            "own)");
    return nullptr;
  }
  const std::uint64_t ns = scene->n_segments;
  // Every segment must share the first segment's fs. With no segments fs0 stays 0 and total stays
  // 0, so the scene is refused below.
  const double fs0 = ns ? scene->segments[0].fs : 0.0;
  std::uint64_t total = 0;
  std::vector<std::uint64_t> counts(ns);
  for (std::uint64_t h = 0; h < ns; ++h) {
    const scene_segment_t& seg = scene->segments[h];
    if (seg.num_samples_ranged) {
      why.set("segment %llu: a ranged num_samples cannot be prepared", ull(h + 1));
      return nullptr;
    }
    if (seg.num_samples == 0) {
      why.set("segment %llu: num_samples must be above 0", ull(h + 1));
      return nullptr;
    }
    if (seg.n_sources == 0) {
      why.set("segment %llu: has no source", ull(h + 1));
      return nullptr;
    }
    // Written as !(==) so that a NaN fs is also refused.
    if (!(seg.fs == fs0)) {
      why.set("segment %llu: fs %s differs from the first segment's %s", ull(h + 1),
              num(seg.fs).c_str(), num(fs0).c_str());
      return nullptr;
    }
    std::uint64_t fg = 0, non_noise = 0;
    bool has_bg = false, seen_fg = false;
    for (std::uint64_t i = 0; i < seg.n_sources; ++i) {
      const scene_source_t& s = seg.sources[i];
      if (s.ranged & kRangedRefused) {
        why.set("segment %llu, source %llu: ranged values cannot be prepared", ull(h + 1),
                ull(i + 1));
        return nullptr;
      }
      if (s.doppler != 0.0 || s.doppler_rate != 0.0) {
        why.set("segment %llu, source %llu: Doppler cannot be prepared (\"doppler\" and "
                "\"doppler_rate\" must be 0)", ull(h + 1), ull(i + 1));
        return nullptr;
      }
      if (s.type == SRC_NOISE) continue;
      ++non_noise;
      // Background sources must come before foreground ones, matching the layout where the
      // background sum takes the first cache.
      if (s.background) {
        if (seen_fg) {
          why.set("segment %llu, source %llu: a background source follows a foreground source",
                  ull(h + 1), ull(i + 1));
          return nullptr;
        }
        has_bg = true;
      } else {
        seen_fg = true;
        ++fg;
      }
    }
    // A single noisy source gets exactly one cache even when marked background, because
    // build_segment never sums for single_noisy.
    const bool single = seg.n_sources == 1 && seg.sources[0].type != SRC_NOISE &&
                        seg.sources[0].snr < SNR_NOISELESS;
    if (single) {
      fg = 1;
      has_bg = false;
    } else if (!has_bg) {
      fg = non_noise;
    }
    // Example: two background and three foreground sources give 3 + 1 = 4 caches.
    counts[h] = fg + (has_bg ? 1 : 0);
    total += counts[h];
  }
  if (total == 0) {
    why.set("the scene has no signal source to cache (a scene of noise alone cannot be prepared)");
    return nullptr;
  }

  // Held in a unique_ptr, so each refusal below frees the partly built caches and segments.
  auto plan = std::make_unique<corvel_plan_t>();
  plan->text = text;
  plan->fs = fs0;
  plan->n_sources = total;
  plan->caches.resize(total);
  plan->cache_len.assign(total, 0);
  plan->gains.assign(total, 0.0f);
  std::uint64_t next = 0;
  for (std::uint64_t h = 0; h < ns; ++h) {
    const scene_segment_t& seg = scene->segments[h];
    auto ps = std::make_unique<plan_segment_t>();
    ps->cache_count = counts[h];
    ps->first_cache = next;
    next += counts[h];
    ps->num_samples = seg.num_samples;
    ps->repeats = seg.repeats == 0 ? 1 : seg.repeats;
    ps->off_lo = seg.off_samples;
    ps->delay_lo = seg.delay_samples;
    if (seg.off_samples_ranged) {
      ps->gap_flags |= kGapOffRanged;
      ps->off_hi = seg.off_samples_hi;
    }
    if (seg.delay_samples_ranged) {
      ps->gap_flags |= kGapDelayRanged;
      ps->delay_hi = seg.delay_samples_hi;
    }
    ps->gap_noise_off = seg.gap_noise_off ? 1 : 0;
    ps->timing_seed = static_cast<std::uint32_t>(seg.sources[0].seed);

    // Noise: at most one noise source, and last.
    std::uint64_t noise_at = seg.n_sources, n_noise = 0;
    // Counts noise sources and keeps the first one's index.
    for (std::uint64_t i = 0; i < seg.n_sources; ++i)
      if (seg.sources[i].type == SRC_NOISE) {
        if (++n_noise == 1) noise_at = i;
      }
    if (n_noise > 1) {
      why.set("segment %llu: more than one noise source", ull(h + 1));
      return nullptr;
    }
    if (n_noise == 1 && noise_at != seg.n_sources - 1) {
      why.set("segment %llu, source %llu: the noise source must be the last source of its "
              "segment", ull(h + 1), ull(noise_at + 1));
      return nullptr;
    }
    const scene_source_t* noise_src = nullptr;
    // A lone non-noise source is its own noise reference. It counts as single_noisy and has_noise
    // only when its SNR is below SNR_NOISELESS.
    if (seg.n_sources == 1 && seg.sources[0].type != SRC_NOISE) {
      ps->single_noisy = ps->has_noise = seg.sources[0].snr < SNR_NOISELESS ? 1 : 0;
      noise_src = &seg.sources[0];
    } else {
      ps->has_noise = n_noise == 1 ? 1 : 0;
      if (n_noise == 1) noise_src = &seg.sources[noise_at];
    }
    if (noise_src) {
      if (source_copy(&ps->noise, noise_src, 0) != 0) {
        why.set("segment %llu: out of memory", ull(h + 1));
        return nullptr;
      }
      ps->owns_noise = true;
      // Everything of the generator but its noise deviation: made noiseless once.
      GenPtr g(gen_create(&ps->noise, seg.fs, seg.num_samples, ps->noise.freq,
                          ps->noise.type == SRC_NOISE ? ps->noise.snr : SNR_NOISELESS,
                          ps->noise.f_end, 0, SEED_ADVANCE_NONE, 0));
      // Only whether creation succeeded is kept. When it fails, render adds no noise for this
      // segment.
      ps->noise_buildable = g != nullptr;
      ps->noise_level = noise_src->level;
      // Looks for the first non-noise source with the noise source's seed. scene_normalise_noise
      // gives the floor noise source its designated source's seed, so this finds that source. Its
      // parameters then let an SNR override re-level the noise the way the floor was derived;
      // without a match the noise level stays absolute.
      if (!ps->single_noisy) {
        for (std::uint64_t i = 0; i < seg.n_sources; ++i) {
          const scene_source_t& r = seg.sources[i];
          if (r.type == SRC_NOISE || r.seed != noise_src->seed) continue;
          ps->noise_absolute = false;
          ps->ref_level = r.level;
          ps->ref_type = r.type;
          ps->ref_mode = r.snr_mode;
          ps->ref_sps = r.sps;
          ps->ref_data_code_len = r.data_code.len;
          ps->ref_fs = seg.fs;
          ps->ref_symbol_rate = r.symbol_rate;
          break;
        }
      }
    }
    // Uses the upper bound of each ranged gap, so length covers every draw.
    const std::uint64_t off_max = (ps->gap_flags & kGapOffRanged) ? ps->off_hi : ps->off_lo;
    const std::uint64_t delay_max = (ps->gap_flags & kGapDelayRanged) ? ps->delay_hi : ps->delay_lo;
    std::uint64_t span, add;
    // Example: n = 1000, off in [10, 50], delay 20 and repeats 3 add (1000 + 50 + 20) * 3 = 3210
    // to length. Any overflow refuses the scene.
    if (__builtin_add_overflow(ps->num_samples, off_max, &span) ||
        __builtin_add_overflow(span, delay_max, &span) ||
        __builtin_mul_overflow(span, ps->repeats, &add) ||
        __builtin_add_overflow(plan->length, add, &plan->length)) {
      why.set("segment %llu: the rendered length overflows 64 bits", ull(h + 1));
      return nullptr;
    }
    // A segment with no caches, noise alone, builds nothing.
    if (ps->cache_count > 0 && !build_segment(plan.get(), seg, *ps, h, o, why)) return nullptr;
    // One entry per segment, null unless filled below, so render can index it by segment.
    plan->combined.emplace_back();
    if (ps->cache_count >= 2 && !ps->single_noisy) {
      CacheBuf sum = alloc_samples(ps->num_samples);
      if (!sum) {
        why.set("segment %llu: out of memory for its caches", ull(h + 1));
        return nullptr;
      }
      CombineCtx cc{plan.get(), ps->first_cache, ps->cache_count, ps->num_samples, sum.get()};
      const std::uint64_t blocks = (ps->num_samples + kAddBlock - 1) / kAddBlock;
      parallel_for_workers(blocks, run_combine_block, &cc,
                           blocks < 2 || ps->num_samples < kParallelMin ? 1 : o.workers);
      plan->combined.back() = std::move(sum);
    }
    plan->segments.push_back(std::move(ps));
  }
  // Success clears any reason written along the way.
  why.set("%s", "");
  // Ownership passes to the caller; corvel_free releases it.
  return plan.release();
}

// ---------------------------------------------------------------- rendering

struct Overrides {
  bool has_snr = false;
  double snr = 0.0;
  bool has_seed = false;
  std::uint32_t seed = 0;
  // These arrays hold one entry per cache, plan->n_sources long.
  const double* gains_db = nullptr;   // n_sources, or null
  const double* phases = nullptr;     // n_sources, or null
  const std::uint8_t* enable = nullptr;  // n_sources, or null
};

// A JSON number as an unsigned 64-bit value: truncated toward zero, negative
// values wrapping as a signed 64-bit integer would; NaN and values beyond 64 bits 0.
std::uint64_t to_u64_wrapping(double d) {
  // Examples: NaN gives 0, 3.9 gives 3, -1 gives 0xFFFFFFFFFFFFFFFF and 2^64 gives 0.
  if (!(d == d)) return 0;
  if (d > -0x1p63 && d < 0x1p63) return static_cast<std::uint64_t>(static_cast<std::int64_t>(d));
  if (d >= 0x1p63 && d < 0x1p64) return static_cast<std::uint64_t>(d);
  return 0;
}

// Reads one array override of exactly n elements; numbers: every element a number.
bool read_array(const cJSON* root, const char* key, std::uint64_t n, bool numbers,
                std::vector<double>& out) {
  const cJSON* a = cJSON_GetObjectItemCaseSensitive(root, key);
  // A missing key, or an array that is not exactly n long, means the override is absent rather
  // than an error.
  if (!cJSON_IsArray(a) || static_cast<std::uint64_t>(cJSON_GetArraySize(a)) != n) return false;
  out.clear();
  out.reserve(n);
  const cJSON* e;
  cJSON_ArrayForEach(e, a) {
    if (numbers) {
      if (!cJSON_IsNumber(e)) return false;
      out.push_back(e->valuedouble);
    } else {
      // true or a nonzero number enables; false, null, strings and 0 disable.
      out.push_back(cJSON_IsTrue(e) || (cJSON_IsNumber(e) && e->valuedouble != 0.0) ? 1.0 : 0.0);
    }
  }
  return true;
}

// The first source of a signal range writes 0 + its term: the same value as adding
// it to a cleared output, without clearing that range first.
// out[i] = 0 + g * c[i] (real g).
void set_scaled(cf32_t* __restrict out, const cf32_t* __restrict c, std::uint64_t n, float g) {
  for (std::uint64_t i = 0; i < n; ++i) {
    // 0.0f + keeps the rounding of an addition to a cleared output; for example a -0 product
    // becomes +0, as 0 + -0 does.
    out[i].re = 0.0f + g * c[i].re;
    out[i].im = 0.0f + g * c[i].im;
  }
}

// out[i] = 0 + r * c[i] (complex r).
void set_rotated(cf32_t* __restrict out, const cf32_t* __restrict c, std::uint64_t n, cf32_t r) {
  for (std::uint64_t i = 0; i < n; ++i) {
    const float a = c[i].re, b = c[i].im;
    out[i].re = 0.0f + (r.re * a - r.im * b);
    out[i].im = 0.0f + (r.re * b + r.im * a);
  }
}

void clear(cf32_t* out, std::uint64_t n) {
  for (std::uint64_t i = 0; i < n; ++i) out[i] = {0.0f, 0.0f};
}

// out[i] += g * c[i] (real g).
void add_scaled(cf32_t* __restrict out, const cf32_t* __restrict c, std::uint64_t n, float g) {
  for (std::uint64_t i = 0; i < n; ++i) {
    out[i].re = out[i].re + g * c[i].re;
    out[i].im = out[i].im + g * c[i].im;
  }
}

// out[i] += r * c[i] (complex r).
void add_rotated(cf32_t* __restrict out, const cf32_t* __restrict c, std::uint64_t n, cf32_t r) {
  for (std::uint64_t i = 0; i < n; ++i) {
    const float a = c[i].re, b = c[i].im;
    out[i].re = out[i].re + (r.re * a - r.im * b);
    out[i].im = out[i].im + (r.re * b + r.im * a);
  }
}

// Used only on the single-noisy path, after the noise is added.
void scale(cf32_t* out, std::uint64_t n, float g) {
  for (std::uint64_t i = 0; i < n; ++i) {
    out[i].re = out[i].re * g;
    out[i].im = out[i].im * g;
  }
}

std::uint64_t clamp_draw(std::uint32_t seed, std::uint64_t k, std::uint64_t h, std::uint32_t salt,
                         std::uint64_t lo, std::uint64_t hi) {
  // Always pass 0. The result is clamped so that rounding in draw_range cannot leave [lo, hi].
  std::uint64_t v = draw_range(seed, 0, static_cast<std::uint32_t>(k),
                               static_cast<std::uint32_t>(h), salt, lo, hi);
  return v < lo ? lo : v > hi ? hi : v;
}

// Writes the whole plan into out and returns the number of samples the segments filled.
std::uint64_t render(const corvel_plan_t* plan, const Overrides& ov, cf32_t* out) {
  // The output is cleared as it is written: gaps and the unused tail are cleared,
  // each signal range is written first by its first cache (see set_scaled).
  const std::uint64_t len = plan->length;

  // Per-cache gain and rotation of this render.
  const std::uint64_t nc = plan->n_sources;
  std::vector<float> gain(nc);
  std::vector<cf32_t> rot(nc);
  std::vector<std::uint8_t> rotated(nc, 0);
  for (std::uint64_t i = 0; i < nc; ++i) {
    // A gains override replaces every planned gain. A disabled cache gets gain 0 but is still
    // computed.
    gain[i] = ov.gains_db ? level_gain(ov.gains_db[i]) : plan->gains[i];
    if (ov.enable && !ov.enable[i]) gain[i] = 0.0f;
    // A phase of 0 keeps the real-gain path, so its samples match a render without phases.
    if (ov.phases && ov.phases[i] != 0.0) {
      const double d = ov.phases[i];
      // Rounded to single; beyond its range the angle is infinite (cos and sin NaN).
      const float phi = d > FLT_MAX ? INFINITY : d < -FLT_MAX ? -INFINITY : static_cast<float>(d);
      rot[i] = {std::cos(phi), std::sin(phi)};
      rotated[i] = 1;
    }
  }

  std::uint64_t pos = 0;
  for (std::uint64_t h = 0; h < plan->segments.size(); ++h) {
    const plan_segment_t& s = *plan->segments[h];
    // A seed override replaces both the timing seed and the noise seed of every segment.
    const std::uint32_t tseed = ov.has_seed ? ov.seed : s.timing_seed;
    const std::uint32_t nseed = ov.has_seed ? ov.seed : static_cast<std::uint32_t>(s.noise.seed);
    const std::uint64_t n = s.num_samples;

    // Noise gain and deviation of this segment's generator (the same for every instance).
    float g = 1.0f;
    bool noisy = false;
    float sigma = 0.0f;
    // No noise when the generator of the noise source could not be built.
    if (s.has_noise && s.noise_buildable) {
      if (s.single_noisy) {
        // The deviation comes from the SNR through snr_to_fs_db and noise_sigma. An SNR at or
        // above SNR_NOISELESS, or a non-finite or negative sigma, leaves the segment without
        // noise.
        const double snr = ov.has_snr ? ov.snr : s.noise.snr;
        if (snr < SNR_NOISELESS) {
          sigma = noise_sigma(snr_to_fs_db(snr, s.noise.snr_mode, s.noise.type, s.noise.sps,
                                           s.noise.data_code.len, plan->fs, s.noise.symbol_rate));
          noisy = std::isfinite(sigma) && sigma >= 0.0f;
        }
      } else {
        // Noise is made at unit deviation and levelled entirely by g.
        sigma = NOISE_UNIT_SIGMA;
        noisy = true;
      }
    }
    if (s.single_noisy) {
      // The noise is added at gain 1 and then the whole block is scaled by this gain, so signal
      // and noise scale together and the SNR holds.
      g = gain[s.first_cache];
    } else if (s.has_noise) {
      double level = s.noise_level;
      // Re-levels the floor below the reference source for the new SNR; an absolute noise level
      // ignores the override.
      if (ov.has_snr && !s.noise_absolute)
        level = s.ref_level - snr_to_fs_db(ov.snr, s.ref_mode, s.ref_type, s.ref_sps,
                                           s.ref_data_code_len, s.ref_fs, s.ref_symbol_rate);
      g = level_gain(level);
    }

    // Without per-cache overrides the segment's combined cache stands for its caches.
    const cf32_t* whole = ov.gains_db || ov.phases || ov.enable ? nullptr : plan->combined[h].get();
    for (std::uint64_t k = 0; k < s.repeats; ++k) {
      const std::uint64_t delay = (s.gap_flags & kGapDelayRanged)
                                      ? clamp_draw(tseed, k, h, kSaltDelay, s.delay_lo, s.delay_hi)
                                      : s.delay_lo;
      const std::uint64_t off = (s.gap_flags & kGapOffRanged)
                                    ? clamp_draw(tseed, k, h, kSaltOff, s.off_lo, s.off_hi)
                                    : s.off_lo;
      noise_rng_t rng{};
      if (noisy) {
        noise_rng_init(&rng, nseed, sigma);
        // Every instance restarts its own stream, so its noise does not depend on how long the
        // earlier instances were.
        if (k != 0) noise_rng_reseed(&rng, nseed ^ (static_cast<std::uint32_t>(k) * kInstanceMix));
      }
      const bool gap_noise = noisy && !s.gap_noise_off;
      // Instance layout: delay gap, n signal samples, off gap. One noise stream is drawn through
      // all three in that order.
      clear(out + pos, delay);
      if (gap_noise && delay > 0) noise_rng_add(&rng, out + pos, delay, g);
      cf32_t* sig = out + pos + delay;
      if (!s.single_noisy) {
        for (std::uint64_t b = 0; b < n; b += kRenderBlock) {
          const std::uint64_t m = n - b < kRenderBlock ? n - b : kRenderBlock;
          // With no cache nothing writes the signal range, so it is cleared and then holds noise
          // alone.
          if (s.cache_count == 0) clear(sig + b, m);
          if (whole) {
            std::memcpy(sig + b, whole + b, m * sizeof(cf32_t));
            if (noisy) noise_rng_add(&rng, sig + b, m, g);
            continue;
          }
          for (std::uint64_t c = s.first_cache; c < s.first_cache + s.cache_count; ++c) {
            const cf32_t* x = plan->caches[c].get() + b;
            const bool first = c == s.first_cache;
            if (rotated[c]) {
              // The gain is folded into the rotation, so a rotated cache takes one complex
              // multiply per sample.
              const cf32_t r{gain[c] * rot[c].re, gain[c] * rot[c].im};
              first ? set_rotated(sig + b, x, m, r) : add_rotated(sig + b, x, m, r);
            } else {
              first ? set_scaled(sig + b, x, m, gain[c]) : add_scaled(sig + b, x, m, gain[c]);
            }
          }
          if (noisy) noise_rng_add(&rng, sig + b, m, g);
        }
      } else {
        const std::uint64_t c = s.first_cache;
        const cf32_t r = rotated[c] ? rot[c] : cf32_t{1.0f, 0.0f};
        for (std::uint64_t b = 0; b < n; b += kRenderBlock) {
          const std::uint64_t m = n - b < kRenderBlock ? n - b : kRenderBlock;
          const cf32_t* x = plan->caches[c].get() + b;
          if (rotated[c])
            set_rotated(sig + b, x, m, r);
          else
            set_scaled(sig + b, x, m, 1.0f);
          if (noisy) noise_rng_add(&rng, sig + b, m, 1.0f);
          // Skipped at g == 1, where scaling would change nothing.
          if (g != 1.0f) scale(sig + b, m, g);
        }
      }
      clear(sig + n, off);
      if (gap_noise && off > 0) noise_rng_add(&rng, sig + n, off, g);
      // pos advances by the drawn gaps, so it can end below plan->length.
      pos += delay + n + off;
    }
  }
  // Clears the unused tail up to length and returns the samples actually laid out.
  clear(out + pos, len - pos);
  return pos;
}

}  // namespace

// ---------------------------------------------------------------- entry points

std::uint64_t draw_range(std::uint32_t seed, std::uint32_t pass, std::uint32_t instance,
                         std::uint32_t segment, std::uint32_t salt, std::uint64_t lo,
                         std::uint64_t hi) {
  // Packs pass, instance, segment, the multiplied seed and salt into one 64-bit key by xor, then
  // mixes it with two xor-shift-multiply rounds.
  const std::uint64_t key = (std::uint64_t(pass) << 32) ^ (std::uint64_t(instance) << 48) ^
                            (std::uint64_t(segment) << 40) ^
                            (std::uint64_t(seed) * 0xD1B54A32D192ED03ull) ^
                            (std::uint64_t(salt) << 8);
  std::uint64_t x = key + 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  // u is below 2^53 (a 53-bit value xored with a 22-bit one), so the cast to int64 is non-negative
  // and u * 2^-53 lies in [0, 1).
  const std::uint64_t u = (x >> 11) ^ (x >> 42);
  // v lies in [lo + 0.5, hi + 0.5), and truncation maps it onto lo..hi. Inner values each take a
  // width of 1 and the ends half that. Example: lo 10, hi 20, u = 2^52 gives 10.5 + 5 = 15.5, so
  // 15.
  const double v = static_cast<double>(lo) + 0.5 +
                   (static_cast<double>(hi) - static_cast<double>(lo)) * 0x1p-53 *
                       static_cast<double>(static_cast<std::int64_t>(u));
  // Also catches NaN.
  if (!(v > 0.0)) return 0;
  if (v >= 0x1p64) return ~std::uint64_t(0);
  return static_cast<std::uint64_t>(v);
}

std::uint32_t corvel_processors() {
  // sysconf returns -1 on error; that and 0 both give one processor.
  const long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n < 1 ? 1u : static_cast<std::uint32_t>(n);
}

void parallel_for_workers(std::uint64_t count, void (*job)(std::uint64_t, void*), void* context,
                          std::uint32_t workers) {
  if (count == 0 || job == nullptr) return;
  // 0 means every online processor, and there are never more workers than jobs.
  std::uint64_t w = workers == 0 ? corvel_processors() : workers;
  if (w > count) w = count;
  if (w <= 1) {
    for (std::uint64_t i = 0; i < count; ++i) job(i, context);
    return;
  }
  // Indices are handed out one at a time through next, so jobs run in any order on any thread.
  std::atomic<std::uint64_t> next{0};
  auto body = [&] {
    for (std::uint64_t i; (i = next.fetch_add(1)) < count;) job(i, context);
  };
  std::vector<std::thread> threads;
  threads.reserve(w - 1);
  for (std::uint64_t t = 0; t + 1 < w; ++t) {
    try {
      threads.emplace_back(body);
    } catch (...) {
      // A thread that cannot be started is skipped; the others finish the work.
    }
  }
  // The calling thread runs body too, so every job runs even if no thread starts.
  body();
  for (auto& t : threads) t.join();
}

void parallel_for(std::uint64_t count, void (*job)(std::uint64_t, void*), void* context,
                  int serial) {
  // Nonzero serial runs every job on the calling thread; otherwise every online processor is used.
  parallel_for_workers(count, job, context, serial ? 1u : 0u);
}

corvel_plan_t* corvel_prepare_ex(const char* scene, const corvel_prepare_opts_t* opts) {
  // A null opts gives the default options.
  const corvel_prepare_opts_t o = opts ? *opts : corvel_prepare_opts_t{};
  Why why{o.why, o.why_cap};
  // Cleared first, so an empty reason afterwards means prepare wrote none.
  why.set("%s", "");
  corvel_plan_t* p = kv::guard<corvel_plan_t*>(nullptr, [&] { return prepare(scene, o, why); });
  // When no plan comes back and no reason was written, the reason given is out of memory.
  if (!p && o.why && o.why_cap > 0 && o.why[0] == '\0') why.set("out of memory");
  return p;
}

corvel_plan_t* corvel_prepare(const char* scene) { return corvel_prepare_ex(scene, nullptr); }

// Deleting a plan destroys its caches and the segments' noise copies.
void corvel_free(corvel_plan_t* plan) { delete plan; }

// Each accessor returns 0, or null, for a null plan.
std::uint64_t corvel_len(const corvel_plan_t* plan) { return plan ? plan->length : 0; }
std::uint64_t corvel_n_sources(const corvel_plan_t* plan) { return plan ? plan->n_sources : 0; }
double corvel_fs(const corvel_plan_t* plan) { return plan ? plan->fs : 0.0; }
const char* corvel_text(const corvel_plan_t* plan) { return plan ? plan->text.c_str() : nullptr; }

// The low 32 bits of the noise seed of the first segment that has noise, or 0 when none has.
// Without a seed override it is that segment's noise seed in a render.
std::uint32_t corvel_anchor_seed(const corvel_plan_t* plan) {
  if (!plan) return 0;
  for (const auto& s : plan->segments)
    if (s->has_noise) return static_cast<std::uint32_t>(s->noise.seed);
  return 0;
}

// On failure *len is 0 and the result is null. The buffer belongs to the plan and stays valid
// until corvel_free.
const cf32_t* corvel_cache(const corvel_plan_t* plan, std::uint64_t i, std::uint64_t* len) {
  if (len) *len = 0;
  if (!plan || i >= plan->n_sources) return nullptr;
  if (len) *len = plan->cache_len[i];
  return plan->caches[i].get();
}

float corvel_gain(const corvel_plan_t* plan, std::uint64_t i) {
  return plan && i < plan->n_sources ? plan->gains[i] : 0.0f;
}

// A null or empty overrides text, invalid JSON, or a non-object renders the plan as prepared.
std::uint64_t corvel_render(const corvel_plan_t* plan, const char* overrides, cf32_t* out) {
  if (!plan || !out) return 0;
  return kv::guard<std::uint64_t>(0, [&]() -> std::uint64_t {
    Overrides ov;
    std::vector<double> gains, phases, enable_d;
    std::vector<std::uint8_t> enable;
    cJSON* root = overrides && *overrides ? cJSON_Parse(overrides) : nullptr;
    std::unique_ptr<cJSON, void (*)(cJSON*)> guard(root, cJSON_Delete);
    if (cJSON_IsObject(root)) {
      const cJSON* snr = cJSON_GetObjectItemCaseSensitive(root, "snr");
      if (cJSON_IsNumber(snr)) {
        ov.has_snr = true;
        ov.snr = snr->valuedouble;
      }
      const cJSON* seed = cJSON_GetObjectItemCaseSensitive(root, "seed");
      if (cJSON_IsNumber(seed)) {
        ov.has_seed = true;
        // Wraps into 32 bits; for example -1 becomes 0xFFFFFFFF.
        ov.seed = static_cast<std::uint32_t>(to_u64_wrapping(seed->valuedouble));
      }
      const std::uint64_t n = plan->n_sources;
      // Arrays have one entry per cache (n_sources), not per scene source.
      if (read_array(root, "gains", n, true, gains)) ov.gains_db = gains.data();
      if (read_array(root, "phases", n, true, phases)) ov.phases = phases.data();
      if (read_array(root, "enable", n, false, enable_d)) {
        enable.resize(n);
        for (std::uint64_t i = 0; i < n; ++i) enable[i] = enable_d[i] != 0.0;
        ov.enable = enable.data();
      }
    }
    return render(plan, ov, out);
  });
}

// Forces the SNR and the seed, cutting the seed to its low 32 bits. Per-cache gains stay as
// planned, so the combined buffers are used.
std::uint64_t corvel_at(const corvel_plan_t* plan, double snr, std::uint64_t seed, cf32_t* out) {
  if (!plan || !out) return 0;
  return kv::guard<std::uint64_t>(0, [&]() -> std::uint64_t {
    Overrides ov;
    ov.has_snr = true;
    ov.snr = snr;
    ov.has_seed = true;
    ov.seed = static_cast<std::uint32_t>(seed);
    return render(plan, ov, out);
  });
}
