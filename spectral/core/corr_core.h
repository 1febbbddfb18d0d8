// FFT correlators with coherent integrate-and-dump.
//
// corr_t correlates 1-D frames of n samples with a fixed reference of n samples:
// every frame costs one forward transform and n complex multiply-adds into the
// accumulated cross-spectrum; every dwell-th frame the accumulated spectrum is
// inverse-transformed (optionally zero-padded to a longer lag grid, which
// interpolates the map without changing its peak height) and handed out:
//
//   c[m] = sum_d sum_j x_d[(j + m) mod n] * conj(ref[j]),  m = 0..n-1.
//
// corr2d_t does the same on ny x nx grids stored row-major. A reference that is
// zero outside its first row is served by row-wise 1-D transforms, and can also
// produce a single lag per row by a direct time-domain sum (col_out >= 0).
//
// Every buffer is made at creation: executing allocates nothing.
//
// State blobs: "CORR" (24 + 8 n bytes) and "CR2D" (24 + 8 ny nx bytes): header,
// count u64, the accumulated cross-spectrum as complex64.
#pragma once

#include <cstdint>

#include "common/core/samples.h"

struct corr_t;
struct corr2d_t;

// ref: ref_len samples, ref_len >= 1 (the frame length n); dwell: frames per dump,
// >= 1; nthreads: ignored; n_out: inverse length, 0 for n, else >= n.
// Returns null for an invalid parameter or exhausted memory.
corr_t* corr_create(const cf32_t* ref, std::uint64_t ref_len, std::uint64_t dwell,
                    std::int32_t nthreads, std::uint64_t n_out);
void corr_destroy(corr_t* c);
// Zeroes the accumulator and the frame count.
void corr_reset(corr_t* c);
// x: x_len samples, of which the first n are read; a shorter frame is refused
// (nothing integrated, 0 returned). out: cap samples. Returns 0 for a frame that
// does not complete the dwell, else min(n_out, cap) map values written.
std::uint64_t corr_execute(corr_t* c, const cf32_t* x, std::uint64_t x_len, cf32_t* out,
                           std::uint64_t cap);
// n_out.
std::uint64_t corr_max_out(const corr_t* c);
std::uint64_t corr_n(const corr_t* c);
std::uint64_t corr_n_out(const corr_t* c);
std::uint64_t corr_dwell(const corr_t* c);
std::uint64_t corr_count(const corr_t* c);
// The reference as given at creation: n values.
const cf32_t* corr_ref(const corr_t* c);

std::uint64_t corr_state_size(const corr_t* c);
void corr_get_state(const corr_t* c, std::uint8_t* buf);
// Returns 0, or -4 with the record unchanged.
int corr_set_state(corr_t* c, const std::uint8_t* buf);

// ref: ny * nx samples, row-major; ny_out / nx_out: output grid, 0 for native,
// else >= ny / nx; dwell >= 1; col_out: a single lag (0..nx-1) per row, allowed only
// when the reference is zero outside row 0, ny_out = ny and nx_out = nx; negative
// for the whole map. Returns null for an invalid parameter or exhausted memory.
corr2d_t* corr2d_create(const cf32_t* ref, std::uint64_t ny, std::uint64_t nx,
                        std::uint64_t dwell, std::int32_t nthreads, std::uint64_t ny_out,
                        std::uint64_t nx_out, std::int32_t col_out);
void corr2d_destroy(corr2d_t* c);
void corr2d_reset(corr2d_t* c);
// As corr_execute with n = ny * nx; a dump writes min(n_out, cap) values: the
// ny_out x nx_out map row-major, or ny values (one per row) in single-lag mode.
std::uint64_t corr2d_execute(corr2d_t* c, const cf32_t* x, std::uint64_t x_len, cf32_t* out,
                             std::uint64_t cap);
// n_out: ny_out * nx_out, or ny in single-lag mode.
std::uint64_t corr2d_max_out(const corr2d_t* c);
std::uint64_t corr2d_ny(const corr2d_t* c);
std::uint64_t corr2d_nx(const corr2d_t* c);
std::uint64_t corr2d_n(const corr2d_t* c);
std::uint64_t corr2d_ny_out(const corr2d_t* c);
std::uint64_t corr2d_nx_out(const corr2d_t* c);
std::uint64_t corr2d_dwell(const corr2d_t* c);
std::uint64_t corr2d_count(const corr2d_t* c);
std::int32_t corr2d_col_out(const corr2d_t* c);
// True when the row-wise path serves the reference.
bool corr2d_single_row(const corr2d_t* c);
// The reference as given at creation: ny * nx values.
const cf32_t* corr2d_ref(const corr2d_t* c);

std::uint64_t corr2d_state_size(const corr2d_t* c);
void corr2d_get_state(const corr2d_t* c, std::uint8_t* buf);
int corr2d_set_state(corr2d_t* c, const std::uint8_t* buf);
