// Table-driven oscillator: a 32-bit phase accumulator whose top 16 bits index the
// shared sine table. Sample j of a fill is (cos, sin) of 2 pi p_j / 2^32 with the
// phase truncated to 16 bits; the phase continues across fills.
#pragma once

#include <cstdint>

#include "common/core/samples.h"

struct nco_t {
  std::uint32_t phase;  // starts at 0
  std::uint32_t inc;    // floor(frac(f) * 2^32), f in cycles per sample
};

// f: frequency in cycles per sample (freq / fs), any finite value; negative values
// wrap to the upper half of the phase circle. A non-finite f gives increment 0.
nco_t nco_make(double f);
// out: n unit phasors, written in order; the phase advances by n increments.
void nco_fill(nco_t* nco, cf32_t* out, std::uint64_t n);
