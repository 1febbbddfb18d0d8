// The process-wide sine table shared by the oscillators and the noise generators:
// 65536 single-precision values, entry k = sinf(float(k) * 9.58738e-5f), the
// multiplier being 2 pi / 65536 rounded to single precision (0x38C90FDB) and the
// product taken in single precision. Entry k is the sine of 2 pi k / 65536 and
// entry (k + 16384) mod 65536 its cosine.
#pragma once

#include <cstdint>

inline constexpr std::uint32_t SINE_TABLE_SIZE = 65536;

// The table, built on first use exactly once per process; safe when several
// threads ask for it at the same time. Never null (the table is static storage).
const float* sine_table();
