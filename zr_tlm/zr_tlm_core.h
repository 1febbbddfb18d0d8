// Telemetry context shared between a producer (a control loop writing probe
// records) and the module that owns the context and reads them back.
//
// Both sides read and write this memory directly, possibly from different
// builds, so every offset below is fixed; integers are little-endian.
//
//   context zr_tlm_t:      0 ring pointer, 8 stamp (u64, copied into each record),
//                          16 probe count (u32), 20..23 owner's (never touched by
//                          producers), 24 table of 64 probes of 48 bytes
//   probe zr_tlm_probe_t:  0 name (32 bytes, NUL-terminated, <= 31 chars),
//                          32 decim (u32), 36 event counter (u32), 40 emitted (u64)
//   ring zr_tlm_ring_t:    0 record array pointer, 8 mask, 16 capacity,
//                          64 head (records written), 128 tail (records read),
//                          192 dropped; head, tail and dropped on their own cache lines
//   record zr_tlm_rec_t:   0 stamp (u64), 8 value (f32), 12 probe id (u16), 14 zero (u16)
//
// The ring is single-producer, single-consumer: every producer attached to one
// context runs on one thread. The producer publishes head with release ordering
// after writing a record and reads tail with acquire ordering; the consumer does
// the mirror image. Only the dropped count is updated atomically.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

inline constexpr std::uint32_t ZR_TLM_MAX_PROBES = 64;
inline constexpr std::size_t ZR_TLM_NAME_BYTES = 32;

struct zr_tlm_rec_t {
  std::uint64_t stamp;
  float value;
  std::uint16_t probe;
  std::uint16_t zero;
};

struct zr_tlm_ring_t {
  zr_tlm_rec_t* recs;
  std::uint64_t mask;  // selects a slot below capacity
  std::uint64_t capacity;
  alignas(64) std::uint64_t head;
  alignas(64) std::uint64_t tail;
  alignas(64) std::uint64_t dropped;
};

struct zr_tlm_probe_t {
  char name[ZR_TLM_NAME_BYTES];
  std::uint32_t decim;
  std::uint32_t counter;
  std::uint64_t emitted;
};

struct zr_tlm_t {
  zr_tlm_ring_t* ring;
  std::uint64_t stamp;
  std::uint32_t probe_count;
  std::uint32_t owner_word;
  zr_tlm_probe_t probes[ZR_TLM_MAX_PROBES];
};

static_assert(sizeof(zr_tlm_rec_t) == 16 && offsetof(zr_tlm_rec_t, value) == 8 &&
              offsetof(zr_tlm_rec_t, probe) == 12 && offsetof(zr_tlm_rec_t, zero) == 14);
static_assert(offsetof(zr_tlm_ring_t, mask) == 8 && offsetof(zr_tlm_ring_t, capacity) == 16 &&
              offsetof(zr_tlm_ring_t, head) == 64 && offsetof(zr_tlm_ring_t, tail) == 128 &&
              offsetof(zr_tlm_ring_t, dropped) == 192);
static_assert(sizeof(zr_tlm_probe_t) == 48 && offsetof(zr_tlm_probe_t, decim) == 32 &&
              offsetof(zr_tlm_probe_t, counter) == 36 && offsetof(zr_tlm_probe_t, emitted) == 40);
static_assert(offsetof(zr_tlm_t, stamp) == 8 && offsetof(zr_tlm_t, probe_count) == 16 &&
              offsetof(zr_tlm_t, probes) == 24 && sizeof(zr_tlm_t) == 24 + 64 * 48);
static_assert(std::atomic_ref<std::uint64_t>::is_always_lock_free);

// Registers a probe, or re-registers one of the same name (exact match).
// ctx: context or null; name: NUL-terminated, 1..31 characters; decim: >= 1, one
// record is kept per decim events. A new probe starts with emitted 0; an existing
// one keeps its emitted count. Either way the next event is recorded.
// Returns the probe id (its table index), or -4 for a null ctx or name, decim 0,
// a name of 32 characters or more, or a full table (64 probes).
int zr_tlm_probe_register(zr_tlm_t* ctx, const char* name, std::uint32_t decim);

// One probe event. Does nothing for a null ctx or an id of 64 or more. Records
// every decim-th event (the first after registration included) into the ring with
// the context's current stamp; a full ring (or one of capacity 0) counts a drop.
inline void zr_tlm_emit(zr_tlm_t* ctx, std::uint32_t id, double value) {
  if (!ctx || id >= ZR_TLM_MAX_PROBES) return;
  zr_tlm_probe_t& p = ctx->probes[id];
  if (++p.counter < p.decim) return;
  p.counter = 0;
  zr_tlm_ring_t* r = ctx->ring;
  if (!r) return;
  const std::uint64_t head = std::atomic_ref<std::uint64_t>(r->head).load(std::memory_order_relaxed);
  const std::uint64_t tail = std::atomic_ref<std::uint64_t>(r->tail).load(std::memory_order_acquire);
  if (r->capacity == 0 || head - tail >= r->capacity) {
    std::atomic_ref<std::uint64_t>(r->dropped).fetch_add(1, std::memory_order_relaxed);
    return;
  }
  zr_tlm_rec_t& rec = r->recs[head & r->mask];
  rec.stamp = std::atomic_ref<std::uint64_t>(ctx->stamp).load(std::memory_order_relaxed);
  rec.value = static_cast<float>(value);
  rec.probe = static_cast<std::uint16_t>(id);
  rec.zero = 0;
  std::atomic_ref<std::uint64_t>(r->head).store(head + 1, std::memory_order_release);
  ++p.emitted;
}
