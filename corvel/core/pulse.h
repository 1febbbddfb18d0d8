// Pulse shaping of a symbol stream at sps samples per symbol with real taps h of
// length 2 sps span + 1: y[n] = sum over symbols k of h[n - k sps] s_k, n counted
// from the first output, so symbol k's pulse peaks at k sps + sps span. Two forms
// compute this convolution:
// - pulse_fir_t, a direct-form FIR over the zero-stuffed stream (the symbol on the
//   first sample of its period, zeros on the others), for any sps;
// - polyphase_t, an interpolator with sps phases of 2 span + 1 taps (phase i holds
//   h[i], h[i + sps], ..., zero-padded) that multiplies no stuffed zero; its phase
//   accumulator is 32 bits wide with increment 2^32 / sps, so sps must be a power
//   of two (1 included).
// Both add the non-zero terms in the order of increasing tap index, so they give
// the same samples (an output that is exactly zero may differ in the sign of 0).
#pragma once

#include <cstdint>

#include "common/core/samples.h"

// Number of taps rrc_design writes: 2 sps span + 1; 0 when sps or span is 0.
std::uint64_t rrc_num_taps(std::uint32_t sps, std::uint32_t span);
// Unit-energy root-raised-cosine taps for roll-off beta, sps samples per symbol and a
// half-length of span symbols: tap j at t = (j - sps span) / sps symbols, computed in
// double, stored in single precision, then all scaled by 1/sqrt(sum of the squares of
// the double values). taps: capacity values. Returns rrc_num_taps(sps, span), or 0
// (nothing written) when that is 0 or above capacity, taps is null or beta is
// negative or not finite.
std::uint64_t rrc_design(double beta, std::uint32_t sps, std::uint32_t span, float* taps,
                         std::uint64_t capacity);

struct pulse_fir_t;
// taps: n real taps, copied; n >= 1; sps >= 1. Returns null for invalid arguments or
// exhausted memory. The delay line starts at zero.
pulse_fir_t* pulse_fir_create(const float* taps, std::uint64_t n, std::uint32_t sps);
void pulse_fir_destroy(pulse_fir_t* f);
// sym: the symbols starting in these n outputs, in order; pos: the position within
// the current symbol period of the first output (0 to sps - 1; a symbol is taken
// from sym at every output whose position is 0). out: n samples. Returns the number
// of symbols read.
std::uint64_t pulse_fir_run(pulse_fir_t* f, const cf32_t* sym, std::uint32_t pos, cf32_t* out,
                            std::uint64_t n);

struct polyphase_t;
// taps: n real taps, copied; n >= 1; sps: a power of two. Returns null for invalid
// arguments or exhausted memory. The history starts at zero and the accumulator at
// 0, so the first output loads the first symbol and computes h[0] s_0, in step with
// the direct form.
polyphase_t* polyphase_create(const float* taps, std::uint64_t n, std::uint32_t sps);
void polyphase_destroy(polyphase_t* p);
// sym: the symbols starting in these n outputs, in order (one is loaded before every
// output at which the phase accumulator is 0). out: n samples. Returns the number
// of symbols read.
std::uint64_t polyphase_run(polyphase_t* p, const cf32_t* sym, cf32_t* out, std::uint64_t n);
