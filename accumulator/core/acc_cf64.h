// Double-precision complex running sum: one complex128 total carried across
// calls, fed one sample at a time, by blocks, or as a dot product with float32
// weights, and read with or without zeroing it. All arithmetic is float64.
//
// State blob: tag "ACCC", version 1, 32 bytes: header, acc real, acc imaginary (f64).
#pragma once

#include <cstdint>

#include "common/core/samples.h"

struct acc_cf64_t;

// initial: the starting total (not remembered: reset returns to 0). Null only
// when memory runs out.
acc_cf64_t* acc_cf64_create(cf64_t initial);
// a: record or null (ignored).
void acc_cf64_destroy(acc_cf64_t* a);
// acc <- 0 (both parts).
void acc_cf64_reset(acc_cf64_t* a);
// acc <- acc + x.
void acc_cf64_step(acc_cf64_t* a, cf64_t x);
// x: len samples, len >= 0. The block is summed by itself from zero, then added
// to acc; an empty block leaves acc as it is. Blocks of 8 or more are summed in
// 8 interleaved partial sums folded pairwise (the result may differ from strictly
// sequential addition in the last bits); shorter ones one by one, in order.
void acc_cf64_steps(acc_cf64_t* a, const cf64_t* x, std::uint64_t len);
// x: x_len samples, h: h_len float32 weights. For i < min(x_len, h_len), in
// order: h[i] widened to float64 multiplies both parts of x[i] and the products
// are added to acc. Strictly sequential, so the result is exactly that of the
// plain loop.
void acc_cf64_madd(acc_cf64_t* a, const cf64_t* x, std::uint64_t x_len, const float* h,
                   std::uint64_t h_len);
// x: a flat C-order buffer of len samples; exactly acc_cf64_steps.
void acc_cf64_add2d(acc_cf64_t* a, const cf64_t* x, std::uint64_t len);
cf64_t acc_cf64_get(const acc_cf64_t* a);
// v: any value, NaN and infinities included.
void acc_cf64_set(acc_cf64_t* a, cf64_t v);
// Returns acc and sets both parts to 0.
cf64_t acc_cf64_dump(acc_cf64_t* a);
// 32.
std::uint64_t acc_cf64_state_size(const acc_cf64_t* a);
// buf: exactly acc_cf64_state_size(a) bytes. The record is not changed.
void acc_cf64_get_state(const acc_cf64_t* a, std::uint8_t* buf);
// buf: acc_cf64_state_size(a) bytes. Returns 0, or -4 (record unchanged) when the
// header's tag, version, marker or total size does not match.
int acc_cf64_set_state(acc_cf64_t* a, const std::uint8_t* buf);
