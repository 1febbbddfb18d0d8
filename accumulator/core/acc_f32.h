// Single-precision running sum: one float32 total carried across calls, fed one
// sample at a time, by blocks, or as a dot product with float32 weights, and read
// with or without zeroing it. All arithmetic on the total is float32.
//
// State blob: tag "ACCF", version 1, 20 bytes: header, acc (f32).
#pragma once

#include <cstdint>

struct acc_f32_t;

// initial: the starting total (not remembered: reset returns to 0). Null only
// when memory runs out.
acc_f32_t* acc_f32_create(float initial);
// a: record or null (ignored).
void acc_f32_destroy(acc_f32_t* a);
// acc <- 0.
void acc_f32_reset(acc_f32_t* a);
// acc <- acc + x.
void acc_f32_step(acc_f32_t* a, float x);
// x: len samples, len >= 0. Adds them all. The total enters the first partial
// sum; blocks of 32 or more are summed in 32 interleaved partial sums folded
// pairwise, so the result may differ from strictly sequential addition in the
// last bits. Shorter blocks are added one by one, in order.
void acc_f32_steps(acc_f32_t* a, const float* x, std::uint64_t len);
// x: x_len samples, h: h_len weights. Adds x[i] * h[i] (product rounded to
// float32) for i < min(x_len, h_len), in the same partial sums as steps.
void acc_f32_madd(acc_f32_t* a, const float* x, std::uint64_t x_len, const float* h,
                  std::uint64_t h_len);
// x: a flat C-order buffer of len samples; exactly acc_f32_steps.
void acc_f32_add2d(acc_f32_t* a, const float* x, std::uint64_t len);
float acc_f32_get(const acc_f32_t* a);
// v: any value, NaN and infinities included.
void acc_f32_set(acc_f32_t* a, float v);
// Returns acc and sets it to 0.
float acc_f32_dump(acc_f32_t* a);
// 20.
std::uint64_t acc_f32_state_size(const acc_f32_t* a);
// buf: exactly acc_f32_state_size(a) bytes. The record is not changed.
void acc_f32_get_state(const acc_f32_t* a, std::uint8_t* buf);
// buf: acc_f32_state_size(a) bytes. Returns 0, or -4 (record unchanged) when the
// header's tag, version, marker or total size does not match.
int acc_f32_set_state(acc_f32_t* a, const std::uint8_t* buf);
