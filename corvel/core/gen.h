// Waveform generator of one source: turns a parsed source into complex samples at
// level 0 dB (unit average power for the tone, chirp, PN, PSK and DSSS streams;
// the power of its symbols for on-off keying and symbol lists), with the source's
// own noise added when it has any.
//
// Symbols (one per sps samples; sps below 2 counts as 1) come from the source's PN
// register (pn, bpsk: bit 0 -> +1, 1 -> -1; qpsk: two bits, +-0.70710677 each), a
// loaded bit stream read cyclically (bits: the built frame or the payload code,
// mapped with on-off keying or Gray-coded PSK; a DSSS burst: its chips), the
// symbol list, or the continuous DSSS spreader. They are held for sps samples, or
// shaped by a root-raised-cosine filter (polyphase when sps is a power of two, else
// direct form). The shaped stream is then multiplied by the oscillator at freq /
// fs, or the chirp is the phasor sweeping from freq to f_end. Tone, noise and chirp
// are never pulse-shaped.
//
// Samples are produced in blocks of at most 2048 with scratch arrays allocated at
// creation; every phase, position and filter history carries across calls, so any
// split of a request gives the same samples.
#pragma once

#include <cstdint>

#include "common/core/samples.h"
#include "corvel/core/scene.h"

struct source_gen_t;

// Samples per block of a generator.
inline constexpr std::uint64_t GEN_BLOCK = 2048;

// src: parsed source (read during the call only); fs: the segment's sample rate
// (frequencies are normalised by it, 0 when fs is 0); n_samples: the segment's
// num_samples (the chirp sweeps over it when the source's "span" is 0); freq, snr,
// f_end: the values to use for the source's possibly ranged frequency, SNR and end
// frequency; seed_offset: the pass number of a looping scene (0 in a plan);
// seed_advance: SEED_ADVANCE_* (how seed_offset applies); instance: index of the
// segment instance (instance k >= 1 reseeds the noise with seed XOR k 0x9E3779B9).
// Returns null when a PN register cannot be made for pn, bpsk or qpsk, a frame
// cannot be built, a DSSS burst has frame bits but no data code or no chips at
// all, continuous DSSS has an empty data code, fewer than 1 chip per symbol or PN
// data without a register, an RRC roll-off is negative, the noise deviation is not
// finite (an SNR so low that 10^(-S/10) overflows), or memory runs out.
source_gen_t* gen_create(const scene_source_t* src, double fs, std::uint64_t n_samples, double freq,
                         double snr, double f_end, std::uint32_t seed_offset,
                         std::int32_t seed_advance, std::uint64_t instance);
// gen: record or null (ignored).
void gen_destroy(source_gen_t* gen);
// out: n samples: the next n samples of signal (times oscillator or chirp) plus the
// generator's own noise. Returns n.
std::uint64_t gen_step(source_gen_t* gen, cf32_t* out, std::uint64_t n);
// out: n samples: the next n samples of the generator's noise alone (zeros when it
// has none), from the same stream gen_step adds. Returns n.
std::uint64_t gen_noise(source_gen_t* gen, cf32_t* out, std::uint64_t n);
// 1 when the generator has its own noise (a noise source, or an SNR below 100).
int gen_has_noise(const source_gen_t* gen);
// Per-component standard deviation of the generator's noise (0 without noise).
float gen_noise_sigma(const source_gen_t* gen);
