// Waveform plan: a scene prepared once into noise-free, unit-level caches of its
// signal sources, then rendered any number of times with fresh noise, SNR, seed,
// gain, phase and enable overrides.
//
// Preparation renders every cache on a fork-join of worker threads; every job
// writes its own buffer and background sums are added in a fixed order, so the
// caches never depend on the number of threads. A prepared plan is read-only:
// renders of one plan may run on several threads at once.
//
// A plan serialises to a plan blob ("PLN0": header, cache stamp, scene text, the
// caches) or a plan file holding the same bytes; a restore prepares the plan from
// the embedded text again and takes every usable cache from the blob.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/core/samples.h"

struct corvel_plan_t;

// A cache handed to a preparation instead of being synthesised (from a plan blob):
// len complex64 samples at `samples` (any alignment). An entry is used for cache i
// when its len equals the num_samples of the segment owning cache i.
struct corvel_cache_in_t {
  std::uint64_t len;
  const void* samples;
};

// Options of corvel_prepare_ex. A zeroed record means: no restored caches, one
// worker per active processor, no reason wanted.
struct corvel_prepare_opts_t {
  const corvel_cache_in_t* caches;  // n_caches entries indexed like the plan's caches, or null
  std::uint64_t n_caches;
  std::uint32_t workers;            // worker threads for the cache build; 0: active processors
  char* why;                        // when not null and why_cap > 0: receives the reason of a
  std::size_t why_cap;              // refusal as NUL-terminated text ("" on success)
};

// scene: NUL-terminated JSON scene text. Returns the prepared plan, or null when the
// scene cannot be prepared (it does not parse or validate, "repeat" or "continuous"
// is set, a segment has a zero or ranged num_samples, no source, another fs than the
// first segment, a source with a ranged value or Doppler, a background source after
// a foreground one, more than one noise source or one that is not last; the scene
// has no signal source at all; the length overflows; a generator cannot be created;
// memory runs out).
corvel_plan_t* corvel_prepare(const char* scene);
// As corvel_prepare, with restored caches, a worker count and the refusal reason.
// opts may be null.
corvel_plan_t* corvel_prepare_ex(const char* scene, const corvel_prepare_opts_t* opts);
// plan: null (ignored) or a plan no render is using any more.
void corvel_free(corvel_plan_t* plan);

// Worst-case rendered length in samples (0 for null).
std::uint64_t corvel_len(const corvel_plan_t* plan);
// Number of cached signal sources: the length of the "gains", "phases" and "enable"
// override arrays (0 for null).
std::uint64_t corvel_n_sources(const corvel_plan_t* plan);
// Seed of the noise of the first segment that has noise; 0 when none or for null.
std::uint32_t corvel_anchor_seed(const corvel_plan_t* plan);
// Sample rate of the plan (the first segment's; 0 for null).
double corvel_fs(const corvel_plan_t* plan);
// Cache i (null when out of range): its samples, and its length in *len.
const cf32_t* corvel_cache(const corvel_plan_t* plan, std::uint64_t i, std::uint64_t* len);
// Linear amplitude of cache i (0 when out of range).
float corvel_gain(const corvel_plan_t* plan, std::uint64_t i);
// The scene text the plan was prepared from (null for null).
const char* corvel_text(const corvel_plan_t* plan);

// plan: prepared plan; overrides: null, empty, or a JSON object with optional "snr"
// (dB), "seed" (number -> unsigned 64-bit -> low 32 bits), "gains" (dB per cache),
// "phases" (radians per cache), "enable" (true or a non-zero number per cache); an
// array is used only when it has n_sources elements (and, for gains and phases, only
// numbers); text that does not parse gives the baseline. out: corvel_len samples,
// all cleared first. Returns the number of samples rendered (at most corvel_len; 0
// for a null plan or out).
std::uint64_t corvel_render(const corvel_plan_t* plan, const char* overrides, cf32_t* out);
// The render with exactly the overrides "snr" = snr and "seed" = seed (low 32 bits).
std::uint64_t corvel_at(const corvel_plan_t* plan, double snr, std::uint64_t seed, cf32_t* out);

// Deterministic draw in [lo, hi] of a gap length: a splitmix64 finaliser of a key
// made from seed, pass, instance (low 16 bits), segment (low 24 bits) and salt.
// lo <= hi.
std::uint64_t draw_range(std::uint32_t seed, std::uint32_t pass, std::uint32_t instance,
                         std::uint32_t segment, std::uint32_t salt, std::uint64_t lo,
                         std::uint64_t hi);

// Runs job(i, context) for i = 0 ... count - 1. serial (or count < 2): on the calling
// thread in order. Otherwise on min(count, active processors) threads, the caller
// included, each taking the next index from a shared counter; every thread is joined
// before the call returns. A thread that cannot be started is skipped.
void parallel_for(std::uint64_t count, void (*job)(std::uint64_t, void*), void* context,
                  int serial);
// As parallel_for with at most `workers` threads (0: active processors; 1: serial).
void parallel_for_workers(std::uint64_t count, void (*job)(std::uint64_t, void*), void* context,
                          std::uint32_t workers);
// Number of active processors (at least 1).
std::uint32_t corvel_processors();

// ---------------------------------------------------------------- plan blob

// The stamp that marks a blob's caches as this engine's.
inline constexpr std::uint64_t CORVEL_CACHE_STAMP = 0xF665299F2F5F7948ull;

// Size of the plan blob: J + 32 + sum over the caches of (8 + 8 k_i) (0 for null).
std::uint64_t corvel_save_bytes(const corvel_plan_t* plan);
// buf: at least corvel_save_bytes bytes. Returns the bytes written (0 for null).
std::uint64_t corvel_save(const corvel_plan_t* plan, std::uint8_t* buf);
// Writes the blob to path (created or truncated). 0, or -1 on any failure.
int corvel_dump(const corvel_plan_t* plan, const char* path);
// Plan from a blob of size bytes (its caches used when intact), or null when the
// header is damaged, the text does not fit or does not prepare.
corvel_plan_t* corvel_restore(const std::uint8_t* blob, std::uint64_t size);
// As corvel_restore with preparation options (their caches are replaced by the blob's).
corvel_plan_t* corvel_restore_ex(const std::uint8_t* blob, std::uint64_t size,
                                 const corvel_prepare_opts_t* opts);
// Plan from a plan file (read whole, 64-bit positions), or null.
corvel_plan_t* corvel_load(const char* path);
