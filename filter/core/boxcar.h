// O(1) boxcar moving average for complex64 samples with an output gain: each output
// is gain * (sum of the last len inputs) / len. A ring of the last len inputs and a
// running sum make every sample cost one subtraction, one addition and one multiply
// whatever len is. After creation or reset the window fills from zeros, so the
// first len - 1 outputs ramp in. Sample-by-sample and block calls give identical
// results. The running sum is never recomputed from the ring: float32 rounding
// residue can build up over very long streams until reset.
//
// State blob: tag "BOXC", version 1, always 576 bytes: header, then the whole
// record (len u64, pos u64, inv_len f64, gain f64, scale f32, sum complex64,
// ring 64 complex64, 4 zero bytes), so len and gain travel with the state.
#pragma once

#include <cstdint>

#include "common/core/samples.h"

inline constexpr std::uint64_t BOXCAR_MAX_LEN = 64;

struct boxcar_t;

// len: window length, 1 <= len <= BOXCAR_MAX_LEN; gain: output gain, any.
// Returns null for an invalid len or exhausted memory.
boxcar_t* boxcar_create(std::uint64_t len, double gain);
// b: record or null (ignored).
void boxcar_destroy(boxcar_t* b);
// Empties the window (ring and sum zero, position 0); len and gain stay.
void boxcar_reset(boxcar_t* b);
// Pushes one sample and returns the output.
cf32_t boxcar_step(boxcar_t* b, cf32_t x);
// x: n samples; out: n samples (may be x itself, not a partial overlap).
void boxcar_steps(boxcar_t* b, const cf32_t* x, cf32_t* out, std::uint64_t n);
// gain: any value; the output scale becomes (float)(gain / len) from the next sample.
void boxcar_set_gain(boxcar_t* b, double gain);
std::uint64_t boxcar_len(const boxcar_t* b);
double boxcar_gain(const boxcar_t* b);
// Always 576.
std::uint64_t boxcar_state_size(const boxcar_t* b);
// buf: exactly 576 bytes. The record is not changed.
void boxcar_get_state(const boxcar_t* b, std::uint8_t* buf);
// buf: 576 bytes. Returns 0, or -4 (record unchanged) when the header does not
// match or the blob's len is outside 1..64 or its pos is not below its len.
int boxcar_set_state(boxcar_t* b, const std::uint8_t* buf);
