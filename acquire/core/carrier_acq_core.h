// Cold-start carrier acquisition.
//
// A complex baseband stream is cut into blocks of n_fft samples, each folded into
// a running mean power spectrum (nfft = next_pow_two(n_fft * zero_pad) bins,
// DC-centred). After every block (sequential mode) or once, when dwell_target
// blocks are in (non-sequential mode), the averaged spectrum is correlated with
// the expected spectral shape of the signal (the template); when the correlation
// peak stands above the median of the correlation by more than a ratio threshold
// that falls as 1/sqrt(blocks), the carrier is declared found and its residual
// frequency is refined below one bin by a parabola through the peak and its two
// neighbours. Input after a detection, or after the block limit (max_n_blocks in
// sequential mode, dwell_target otherwise), is ignored.
//
// Every buffer is made at creation: stepping allocates nothing.
//
// State blob: tag "CAQR", version 1, 72 + P + D + 8 n_fft bytes: header, nfft,
// dwell_target, max_n_blocks, n_blocks (u64 each), ready (byte, 7 zero bytes),
// residual_hz (f64), carry_len (u64), the PSD estimator's complete blob (P bytes),
// the detector's complete blob (D bytes), then the whole carry buffer (n_fft
// complex64).
#pragma once

#include <cstdint>

#include "common/core/samples.h"

struct carrier_acq_t;

// sample_rate_hz, symbol_rate_hz: finite and > 0. resolution_hz: wanted bin spacing
// before zero padding; <= 0 (or NaN) means 0.1 * symbol_rate_hz; n_fft =
// llround(sample_rate_hz / resolution), at least 2. zero_pad: >= 1. window: 0 Hann,
// 1 Kaiser, 2 Blackman-Harris; beta: Kaiser shape. tmpl: tmpl_len float values
// (tmpl_len 0 or tmpl null: the default sinc^2 shape of rectangular pulses at
// symbol_rate_hz), otherwise exactly nfft finite values, DC-centred, with a positive
// sum. pfa, pd: in (0, 1); design_snr: finite, >= 0 (per-sample amplitude SNR the
// dwell is designed for). sequential: test after every block (non-zero) or once at
// dwell_target. max_n_blocks: sequential give-up cap, 0 taken as 1.
// Returns null for an invalid parameter or exhausted memory.
carrier_acq_t* carrier_acq_create(double sample_rate_hz, double symbol_rate_hz,
                                  double resolution_hz, std::uint64_t zero_pad,
                                  std::uint32_t window, float beta, const float* tmpl,
                                  std::uint64_t tmpl_len, double pfa, double pd,
                                  double design_snr, bool sequential,
                                  std::uint64_t max_n_blocks);
// acq: record or null (ignored).
void carrier_acq_destroy(carrier_acq_t* acq);
// x: count samples. Folds every completed block and tests as the mode says; a
// trailing partial block is kept for the next call, so any chunking gives the same
// result. Input after a detection or past the block limit is ignored.
void carrier_acq_steps(carrier_acq_t* acq, const cf32_t* x, std::uint64_t count);
// Back to collecting with nothing folded; parameters, template and dwell_target stay.
void carrier_acq_reset(carrier_acq_t* acq);

// Ratio threshold (peak over median of the correlation) of a test after k blocks,
// k >= 1: 1 + sqrt(tmpl_sumsq / k) * 7.9 * sqrt(-2 ln pfa) / tmpl_sum, as float.
float carrier_acq_ratio_threshold(const carrier_acq_t* acq, std::uint64_t k);

bool carrier_acq_ready(const carrier_acq_t* acq);
// Refined residual carrier frequency in Hz (0 until ready).
double carrier_acq_residual_hz(const carrier_acq_t* acq);
std::uint64_t carrier_acq_n_blocks(const carrier_acq_t* acq);
std::uint64_t carrier_acq_dwell_target(const carrier_acq_t* acq);
std::uint64_t carrier_acq_max_n_blocks(const carrier_acq_t* acq);
// Samples per block.
std::uint64_t carrier_acq_n_fft(const carrier_acq_t* acq);
// Spectrum (and template) length.
std::uint64_t carrier_acq_nfft(const carrier_acq_t* acq);
// Samples of a partial block held for the next call, < n_fft.
std::uint64_t carrier_acq_carry_len(const carrier_acq_t* acq);
// Correlation peak lag of the latest detection test (0 before the first).
std::uint64_t carrier_acq_peak_lag(const carrier_acq_t* acq);
double carrier_acq_tmpl_sum(const carrier_acq_t* acq);
double carrier_acq_tmpl_sumsq(const carrier_acq_t* acq);

// The creation parameters as given (max_n_blocks after 0 -> 1).
double carrier_acq_sample_rate_hz(const carrier_acq_t* acq);
double carrier_acq_symbol_rate_hz(const carrier_acq_t* acq);
double carrier_acq_resolution_hz(const carrier_acq_t* acq);
std::uint64_t carrier_acq_zero_pad(const carrier_acq_t* acq);
std::uint32_t carrier_acq_window(const carrier_acq_t* acq);
float carrier_acq_beta(const carrier_acq_t* acq);
double carrier_acq_pfa(const carrier_acq_t* acq);
double carrier_acq_pd(const carrier_acq_t* acq);
double carrier_acq_design_snr(const carrier_acq_t* acq);
bool carrier_acq_sequential(const carrier_acq_t* acq);
// True when the template was supplied at creation rather than the default shape.
bool carrier_acq_template_given(const carrier_acq_t* acq);
// The template: out: cap values; writes min(nfft, cap) and returns that number.
std::uint64_t carrier_acq_template(const carrier_acq_t* acq, float* out, std::uint64_t cap);

std::uint64_t carrier_acq_state_size(const carrier_acq_t* acq);
// buf: exactly carrier_acq_state_size(acq) bytes.
void carrier_acq_get_state(const carrier_acq_t* acq, std::uint8_t* buf);
// buf: carrier_acq_state_size(acq) bytes. Accepted only when the header matches, nfft,
// dwell_target and max_n_blocks equal the record's, carry_len <= n_fft, n_blocks does
// not exceed the block limit and both nested blobs are accepted. Returns 0, or -4
// with the record unchanged.
int carrier_acq_set_state(carrier_acq_t* acq, const std::uint8_t* buf);
