// Construction bytes of a convolutional code, shared by the encoder and decoder targets:
// six 16-bit polynomial fields, each read as a non-zero polynomial below 2^k.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <vector>

#include "coding/core/conv_code.h"
#include "tests/fuzz/fuzz_common.h"

namespace kvfuzz {

// Reads CONV_N_MAX polynomials for constraint length k into poly.
inline void read_polys(Input& in, std::uint32_t k, std::uint32_t* poly) {
  for (std::int32_t j = 0; j < CONV_N_MAX; ++j) {
    const std::uint32_t v = in.u8() | static_cast<std::uint32_t>(in.u8()) << 8;
    poly[j] = 1 + v % ((1u << k) - 1);
  }
}

// The inverse of read_polys: appends the fields that read back as polys (then zeros).
inline void put_polys(std::vector<std::uint8_t>& b, std::initializer_list<std::uint32_t> polys) {
  std::int32_t j = 0;
  for (std::uint32_t p : polys) {
    b.push_back(static_cast<std::uint8_t>(p - 1));
    b.push_back(static_cast<std::uint8_t>((p - 1) >> 8));
    ++j;
  }
  for (; j < CONV_N_MAX; ++j) b.insert(b.end(), {0, 0});
}

}  // namespace kvfuzz
