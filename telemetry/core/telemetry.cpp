/*
 * Owns a zr_tlm context together with its record ring and their storage, and frees all three when
 * the last reference goes. tlm_create allocates the records, points the ring at them and the
 * context at the ring. Producers are handed only the context, while the functions here act as the
 * ring's consumer. Fields shared with producers are plain words, accessed through atomic_ref: head
 * is loaded with acquire, and tail is stored with release once records have been copied out.
 */
#include "telemetry/core/telemetry.h"

#include <atomic>
#include <cstring>
#include <memory>
#include <new>

#include "common/core/aligned.h"
#include "common/core/guard.h"
#include "common/core/samples.h"

struct tlm_t {
  zr_tlm_t ctx{};
  zr_tlm_ring_t ring{};
  kv::AlignedBuf<zr_tlm_rec_t> recs;
  // Starts at 1 for the reference tlm_create hands out.
  std::atomic<std::uint64_t> refs{1};
};

namespace {

// Gives atomic access to plain fields of the zr_tlm structs; the const_cast lets const accessors
// load them.
std::atomic_ref<std::uint64_t> word(const std::uint64_t& w) {
  return std::atomic_ref<std::uint64_t>(const_cast<std::uint64_t&>(w));
}

}  // namespace

tlm_t* tlm_create(std::uint64_t capacity) {
  // Checked before rounding, so 1000 passes and becomes 1024, while 0 or anything above 2^28 gives
  // null.
  if (capacity == 0 || capacity > TLM_MAX_CAPACITY) return nullptr;
  return kv::guard<tlm_t*>(nullptr, [&] {
    const std::uint64_t cap = kv::next_pow_two(capacity);
    auto t = std::make_unique<tlm_t>();
    t->recs = kv::AlignedBuf<zr_tlm_rec_t>(cap);
    t->ring.recs = t->recs.data();
    t->ring.mask = cap - 1;
    t->ring.capacity = cap;
    t->ctx.ring = &t->ring;
    return t.release();
  });
}

void tlm_retain(tlm_t* t) { t->refs.fetch_add(1, std::memory_order_relaxed); }

void tlm_release(tlm_t* t) {
  // acq_rel makes the last releaser see every other holder's writes before it deletes.
  if (t && t->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete t;
}

zr_tlm_t* tlm_context(tlm_t* t) { return &t->ctx; }
std::uint64_t tlm_capacity(const tlm_t* t) { return t->ring.capacity; }
std::uint64_t tlm_stamp(const tlm_t* t) {
  return word(t->ctx.stamp).load(std::memory_order_relaxed);
}
void tlm_set_stamp(tlm_t* t, std::uint64_t stamp) {
  word(t->ctx.stamp).store(stamp, std::memory_order_relaxed);
}
std::uint64_t tlm_dropped(const tlm_t* t) {
  return word(t->ring.dropped).load(std::memory_order_relaxed);
}

std::uint64_t tlm_pending(const tlm_t* t) {
  const std::uint64_t head = word(t->ring.head).load(std::memory_order_acquire);
  const std::uint64_t tail = word(t->ring.tail).load(std::memory_order_relaxed);
  return head - tail;
}

std::uint64_t tlm_read(tlm_t* t, zr_tlm_rec_t* out, std::uint64_t cap) {
  const std::uint64_t head = word(t->ring.head).load(std::memory_order_acquire);
  const std::uint64_t tail = word(t->ring.tail).load(std::memory_order_relaxed);
  std::uint64_t n = head - tail;
  // Copies at most cap records; the rest stay pending.
  if (n > cap) n = cap;
  for (std::uint64_t i = 0; i < n; ++i) out[i] = t->recs[(tail + i) & t->ring.mask];
  // The slots are free for the producer only once they have been copied.
  word(t->ring.tail).store(tail + n, std::memory_order_release);
  return n;
}

std::uint32_t tlm_probe_count(const tlm_t* t) {
  // Clamps to the size of the probes array, whatever probe_count holds.
  return t->ctx.probe_count < ZR_TLM_MAX_PROBES ? t->ctx.probe_count : ZR_TLM_MAX_PROBES;
}

void tlm_probe_info(const tlm_t* t, std::uint32_t i, char name[ZR_TLM_NAME_BYTES],
                    std::uint32_t* decim, std::uint64_t* emitted) {
  const zr_tlm_probe_t& p = t->ctx.probes[i];
  std::memcpy(name, p.name, ZR_TLM_NAME_BYTES);
  name[ZR_TLM_NAME_BYTES - 1] = '\0';
  *decim = p.decim;
  *emitted = p.emitted;
}
