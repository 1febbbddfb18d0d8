// Sample ring whose storage is mapped twice at adjacent addresses.
//
// One anonymous shared-memory object of m samples (m a power of two, at least one
// page) is mapped at base and again at base + m, so any run of up to m samples
// starting in the first view is contiguous in memory even when it wraps past the
// end of the storage: a write is one copy and a frame is read in place. Positions
// count samples ever written and consumed; sample k lives at base[k & (m - 1)].
//
// Where the double mapping cannot be made, the ring keeps a single copy of the
// storage and a scratch frame: ring_peek copies a wrapped run into the scratch
// frame, with the same results. Reading and writing never block or allocate.
#pragma once

#include <cstdint>

#include "common/core/samples.h"

struct ring_t;

// Usable capacity: the smallest power of two >= max(min_capacity, 512), doubled
// while the mapping cannot be made, up to 2^28 samples; when no capacity can be
// mapped twice, the copying ring of the smallest capacity. Null when neither works.
ring_t* ring_create(std::uint64_t min_capacity);
// The same ring without the double mapping: wrapped runs are copied on peek.
ring_t* ring_create_copying(std::uint64_t min_capacity);
// r: ring or null (ignored).
void ring_destroy(ring_t* r);
// Usable capacity in samples.
std::uint64_t ring_capacity(const ring_t* r);
// True when the storage is mapped twice (false for the copying ring).
bool ring_double_mapped(const ring_t* r);
// Copies count samples in when they fit in the free space and returns count;
// otherwise writes nothing, adds count to the dropped count and returns 0.
std::uint64_t ring_write(ring_t* r, const cf32_t* src, std::uint64_t count);
// Samples waiting to be consumed.
std::uint64_t ring_readable(const ring_t* r);
// The oldest waiting sample, followed contiguously by at least count - 1 others
// (count <= ring_readable; the double-mapped ring returns every waiting sample
// contiguously whatever count is). Valid until the next write, consume or reset.
const cf32_t* ring_peek(ring_t* r, std::uint64_t count);
// Advances the read position by count when that many are waiting; else nothing.
void ring_consume(ring_t* r, std::uint64_t count);
// Empties the ring; the dropped count is kept.
void ring_reset(ring_t* r);
// Samples refused by ring_write since creation.
std::uint64_t ring_dropped(const ring_t* r);
