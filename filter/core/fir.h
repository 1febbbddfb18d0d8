// Streaming direct-form FIR filter for complex64 samples: y[n] = sum_k h[k] x[n - k],
// with the last n - 1 inputs carried across calls, so a stream filtered in blocks
// of any size gives the same samples as one call over the whole stream (up to the
// float32 rounding of the summation order). Taps are complex or real; a real tap
// scales the I and Q components separately.
//
// The inner products run one register block of outputs at a time over contiguous
// samples: with real taps the caller's block itself, except where an output's
// window reaches back into the delay line (the first n - 1 outputs) or past a whole
// register block (the last few), which go through a work buffer of fixed size;
// with complex taps a work buffer [delay line | block] split into I and Q planes,
// which grows to the largest block seen, at most one pass of 4096 samples. The
// kernel is chosen once at creation for the processor: a baseline build, an
// AVX2+FMA build and an AVX-512 build.
//
// State blob: tag "FIR_", version 1, 16 bytes for one tap, else 8 + 8 n bytes:
// header, then the delay line, n - 1 complex64 samples, oldest first.
#pragma once

#include <cstdint>

#include "common/core/samples.h"

struct fir_t;

// taps: n complex taps, copied; n: number of taps, 1 <= n and 8 n + 8 fits 32 bits.
// Returns null for a null taps pointer, an invalid n or exhausted memory.
fir_t* fir_create(const cf32_t* taps, std::uint64_t n);
// taps: n real taps, copied; n as for fir_create.
fir_t* fir_create_real(const float* taps, std::uint64_t n);
// fir: record or null (ignored).
void fir_destroy(fir_t* fir);
// Zeroes the delay line; taps and work-buffer capacity stay.
void fir_reset(fir_t* fir);
// x: n_in samples; out: n_in samples, not overlapping x. Returns n_in, or 0 (delay
// line unchanged) when n_in = 0, a pointer is null or the work buffer of a
// complex-tap filter cannot grow.
std::uint64_t fir_execute(fir_t* fir, const cf32_t* x, std::uint64_t n_in, cf32_t* out);
// Number of taps.
std::uint64_t fir_num_taps(const fir_t* fir);
// True for a real-tap filter.
bool fir_is_real(const fir_t* fir);
// Copies the taps in their original order. taps: fir_num_taps(fir) values; only for
// a real-tap filter (fir_taps_real) or a complex-tap filter (fir_taps_complex).
void fir_taps_real(const fir_t* fir, float* taps);
void fir_taps_complex(const fir_t* fir, cf32_t* taps);
// Work-buffer capacity in samples (delay line and block included).
std::uint64_t fir_scratch_capacity(const fir_t* fir);

// Kernel builds, for tests and benchmarks.
enum : int { FIR_ISA_DEFAULT = 0, FIR_ISA_AVX2 = 1, FIR_ISA_AVX512 = 2 };
// The kernel build this filter runs: "default", "avx2+fma" or "avx512f".
const char* fir_isa_name(const fir_t* fir);
// Makes the filter run kernel build isa (FIR_ISA_*). Returns 0, or -1 (nothing
// changed) when isa is unknown or the processor cannot run it.
int fir_select_isa(fir_t* fir, int isa);

// 16 for one tap, else 8 + 8 n.
std::uint64_t fir_state_size(const fir_t* fir);
// buf: exactly fir_state_size(fir) bytes. The record is not changed.
void fir_get_state(const fir_t* fir, std::uint8_t* buf);
// buf: fir_state_size(fir) bytes. Returns 0, or -4 (record unchanged) when the
// header's tag, version, marker or total size does not match this record.
int fir_set_state(fir_t* fir, const std::uint8_t* buf);
