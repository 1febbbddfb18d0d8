// Code generators: linear-feedback shift registers in Galois and Fibonacci form,
// Gold pairs, the default feedback polynomials, and the materialisation of a
// code_spec_t into bits (one per byte, 0 or 1).
//
// A register polynomial p has bit k standing for x^(k+1): the full polynomial is
// x*p(x) + 1, and bit n-1 of p is its leading term x^n (0x41 with n = 7 is
// x^7 + x + 1).
#pragma once

#include <cstdint>

#include "corvel/core/scene.h"

// One shift register. A plain value: copy it to fork the stream.
struct lfsr_t {
  std::uint32_t n;       // register length, 1 ... 64
  std::uint32_t form;    // LFSR_GALOIS or LFSR_FIBONACCI
  std::uint64_t mask;    // 2^n - 1 (all ones for n = 64)
  std::uint64_t poly;    // feedback polynomial, masked to n bits
  std::uint64_t taps;    // Fibonacci tap mask ((poly << 1) | 1) & mask
  std::uint64_t init;    // initial state, masked
  std::uint64_t state;   // current state
};

// A Gold pair: two left-shifting registers whose top bits are XORed.
struct gold_t {
  std::uint32_t n;       // register length, 1 ... 64
  std::uint64_t mask;
  std::uint64_t taps_a, taps_b;  // masked
  std::uint64_t init_a, init_b;  // masked
  std::uint64_t a, b;            // current states
};

// n: register length. The default feedback polynomial for n in 2 ... 64; 0 for
// n = 1 and for n outside 1 ... 64 (no default).
std::uint64_t pn_default_poly(std::uint32_t n);

// r: record to fill; poly: feedback polynomial (masked to n bits); init: initial
// state, non-zero before masking (a state that masks to zero gives zeros);
// n: 1 ... 64; form: LFSR_FIBONACCI, any other value Galois.
// Returns 0, or -1 (r untouched) when n or init is refused.
int lfsr_create(lfsr_t* r, std::uint64_t poly, std::uint64_t init, std::uint32_t n,
                std::uint32_t form);
// r: register. Back to the initial state.
void lfsr_reset(lfsr_t* r);
// r: register. The next output bit (0 or 1).
std::uint8_t lfsr_next(lfsr_t* r);
// r: register; out: room for k bits. The next k bits, as k calls of lfsr_next.
void lfsr_fill(lfsr_t* r, std::uint8_t* out, std::uint64_t k);

// g: record to fill; taps_a, taps_b: tap masks; seed_a, seed_b: initial states,
// non-zero before masking; n: 1 ... 64. Returns 0, or -1 (g untouched).
int gold_create(gold_t* g, std::uint64_t taps_a, std::uint64_t seed_a, std::uint64_t taps_b,
                std::uint64_t seed_b, std::uint32_t n);
// g: pair. The next output bit (0 or 1).
std::uint8_t gold_next(gold_t* g);
// g: pair; out: room for k bits. The next k bits.
void gold_fill(gold_t* g, std::uint8_t* out, std::uint64_t k);

// code: the code to materialise; out: room for cap bits. Writes the code's len bits from their start
// (a pn or gold code always from its initial state). Returns len, or 0 (nothing
// written) when code or out is null, len is 0 or above cap, a literal code has no
// bit array, or the register cannot be created.
std::uint64_t code_generate(const code_spec_t* code, std::uint8_t* out, std::uint64_t cap);
