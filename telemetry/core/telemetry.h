// Telemetry context owner: a zr_tlm context with its record ring, read back by
// the consumer side of the ring.
//
// The record is shared: tlm_create hands out one reference, tlm_retain adds one
// (for every holder that lets producers write into the context) and tlm_release
// drops one; the last release frees context and ring. So a producer that holds a
// reference can never write into freed memory, whoever else lets go first.
#pragma once

#include <cstdint>

#include "zr_tlm/zr_tlm_core.h"

struct tlm_t;

// Largest ring capacity, in records.
inline constexpr std::uint64_t TLM_MAX_CAPACITY = std::uint64_t{1} << 28;

// capacity: ring records, 1 <= capacity <= TLM_MAX_CAPACITY, rounded up to a power
// of two. Null for an invalid capacity or exhausted memory.
tlm_t* tlm_create(std::uint64_t capacity);
// Adds a reference; t: a live record.
void tlm_retain(tlm_t* t);
// Drops a reference; null is ignored. The last one frees the record.
void tlm_release(tlm_t* t);
// The context producers write into (lives as long as the record).
zr_tlm_t* tlm_context(tlm_t* t);
// Ring capacity in records (a power of two).
std::uint64_t tlm_capacity(const tlm_t* t);
std::uint64_t tlm_stamp(const tlm_t* t);
// stamp: copied into every record written from now on.
void tlm_set_stamp(tlm_t* t, std::uint64_t stamp);
// Records refused because the ring was full.
std::uint64_t tlm_dropped(const tlm_t* t);
// Records written and not yet read (at most the capacity).
std::uint64_t tlm_pending(const tlm_t* t);
// Consumer side: copies up to cap unread records, oldest first, into out and
// marks them read. Returns the number copied.
std::uint64_t tlm_read(tlm_t* t, zr_tlm_rec_t* out, std::uint64_t cap);
// Registered probes (at most 64).
std::uint32_t tlm_probe_count(const tlm_t* t);
// Probe i < tlm_probe_count: its name (NUL-terminated), decim and emitted count.
void tlm_probe_info(const tlm_t* t, std::uint32_t i, char name[ZR_TLM_NAME_BYTES],
                    std::uint32_t* decim, std::uint64_t* emitted);
