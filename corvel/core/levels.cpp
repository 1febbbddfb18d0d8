/*
 * Turns dB figures into single-precision gains and noise deviations, and rescales an SNR given per
 * symbol or per bit into a per-sample SNR using the samples per symbol and the bits per symbol.
 * Every narrowing to float passes through to_single, so out-of-range values become infinities
 * instead of undefined conversions.
 */
#include "corvel/core/levels.h"

#include <cfloat>
#include <cmath>

#include "corvel/core/scene.h"

namespace {

// v rounded to single precision; values beyond the single range become infinite
// (a plain conversion of such a value is undefined).
float to_single(double v) {
  // Example: 1e39 becomes +inf.
  if (v > FLT_MAX) return INFINITY;
  if (v < -FLT_MAX) return -INFINITY;
  return static_cast<float>(v);
}

}  // namespace

// Example: 6 dB gives about 1.995.
float level_gain(double db) { return to_single(std::pow(10.0, db / 20.0)); }

double snr_to_fs_db(double snr_db, std::int32_t snr_mode, std::int32_t type, std::int32_t sps,
                    std::uint64_t data_code_len, double fs, double symbol_rate) {
  const double sps1 = sps > 1 ? static_cast<double>(sps) : 1.0;
  double n = sps1;
  if (type == SRC_DSSS) {
    // Example: fs 1e6 with symbol rate 1e3 gives N = 1000, a 30 dB reduction.
    if (fs > 0.0 && symbol_rate > 0.0)
      n = fs / symbol_rate;
    else
      n = static_cast<double>(data_code_len > 1 ? data_code_len : 1) * sps1;
  }
  if (!(n > 0.0)) n = 1.0;
  const double m = type == SRC_QPSK ? 2.0 : 1.0;
  std::int32_t mode = snr_mode;
  if (mode != SNR_MODE_FS && mode != SNR_MODE_EBNO && mode != SNR_MODE_ESNO) {
    mode = (type == SRC_BPSK || type == SRC_QPSK || type == SRC_DSSS) ? SNR_MODE_ESNO : SNR_MODE_FS;
  }
  if (mode == SNR_MODE_FS) return snr_db;
  // For DSSS, ebno is treated the same as esno.
  if (mode == SNR_MODE_ESNO || type == SRC_DSSS) return snr_db - 10.0 * std::log10(n);
  // Example: QPSK at sps 4 in ebno gives snr + 3.01 - 6.02 dB.
  return snr_db + 10.0 * std::log10(m) - 10.0 * std::log10(n);
}

float noise_sigma(double fs_snr_db) {
  const float s = to_single(fs_snr_db);
  // Example: S = 10 gives sqrt(0.5 * 0.1), about 0.2236; a very negative S overflows to an
  // infinite deviation.
  return std::sqrt(0.5f * std::pow(10.0f, -0.1f * s));
}
