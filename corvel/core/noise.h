// Gaussian noise generator: xoshiro256++ with a Box-Muller map onto the shared
// sine table. Each complex sample takes two 64-bit outputs r1, r2:
//   u = ((r1 >> 40) + 1) * 2^-24             (in (0, 1], exact in single precision)
//   rho = sqrtf(-2 * log(u)) * sigma          (single precision)
//   k = r2 >> 48
//   sample = (rho * table[(k + 16384) mod 65536], rho * table[k])
// so each component is normal with standard deviation sigma. The logarithm is
// noise_log below (not the C library's logf), so the samples are the same on
// every machine and every instruction-set build of the loop.
#pragma once

#include <cstdint>

#include "common/core/samples.h"

struct noise_rng_t {
  std::uint64_t s[4];   // xoshiro256++ state
  std::uint64_t seed;   // the seed the state was last set from
  float sigma;          // standard deviation of each of the real and imaginary parts
};

// rng: record to fill; seed: 64-bit seed (a 32-bit source seed zero-extended);
// sigma: per-component standard deviation, finite and >= 0. Sets the state to the
// first four outputs of a splitmix64 generator started at seed. Returns 0, or -1
// (record unchanged) for a null record or an invalid sigma.
int noise_rng_init(noise_rng_t* rng, std::uint64_t seed, float sigma);
// Restarts the stream from the 32-bit value v, as noise_rng_init with seed v would;
// sigma stays.
void noise_rng_reseed(noise_rng_t* rng, std::uint32_t v);
// One xoshiro256++ output; advances the state by one step.
std::uint64_t noise_rng_next(noise_rng_t* rng);
// out: n samples. Draws 2 n outputs; any split of a request into several fills gives
// the same samples.
void noise_rng_fill(noise_rng_t* rng, cf32_t* out, std::uint64_t n);
// out: n samples; out[i] += g * (next noise sample), each product and sum rounded to
// single precision. The same stream as noise_rng_fill.
void noise_rng_add(noise_rng_t* rng, cf32_t* out, std::uint64_t n, float g);

// Natural logarithm of u for 0 < u < infinity, u normal (every u the generator
// draws is): within 1 ulp of the correctly rounded value, using only single-
// precision additions, multiplications and one division, so the result is the same
// on every IEEE machine and the function vectorises.
float noise_log(float u);
