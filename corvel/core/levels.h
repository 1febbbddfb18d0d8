// Levels and signal-to-noise ratios: dB levels as amplitude gains, the conversion
// of an SNR given per symbol or per bit into a per-sample SNR, the standard
// deviation of a source's own noise, and the shared noise floor of the segments
// of a parsed scene that sum several sources (scene_normalise_noise, declared
// with the scene records).
#pragma once

#include <cstdint>

// Amplitude gain of a level: 10^(db / 20) in double, rounded to single precision.
float level_gain(double db);

// Per-sample SNR in dB of an SNR of snr_db given in snr_mode (SNR_MODE_*; "auto" is
// "esno" for bpsk, qpsk and dsss and "fs" for every other type) for a source of
// type (SRC_*). Samples per symbol N: for dsss fs / symbol_rate when both are above
// 0, else max(data_code_len, 1) * max(sps, 1); for other types max(sps, 1). Bits per
// symbol M: 2 for qpsk, else 1. "fs" leaves the SNR as it is, "esno" subtracts
// 10 log10(N), "ebno" adds 10 log10(M) and subtracts 10 log10(N); for dsss every
// mode but "fs" subtracts 10 log10(N). An unknown mode counts as "auto".
double snr_to_fs_db(double snr_db, std::int32_t snr_mode, std::int32_t type, std::int32_t sps,
                    std::uint64_t data_code_len, double fs, double symbol_rate);

// Standard deviation of each component of a source's own noise at the per-sample
// SNR fs_snr_db (against a unit-power signal): sqrtf(0.5 * powf(10, -0.1 * S)) with
// S = fs_snr_db rounded to single precision.
float noise_sigma(double fs_snr_db);
// Standard deviation of unit-power complex noise: 1/sqrt(2) in single precision.
inline constexpr float NOISE_UNIT_SIGMA = 0.70710677f;
// The SNR at or above which a source adds no noise.
inline constexpr double SNR_NOISELESS = 100.0;

