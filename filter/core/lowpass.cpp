/*
 * Designs odd-length Kaiser-windowed-sinc lowpass filters. lowpass_check validates the band edges
 * and attenuation, then gets the length from kaiser_num_taps. lowpass_design fills that many taps
 * with a Kaiser window, using kaiser_beta_fir's beta, multiplied by a sinc. Call lowpass_check
 * first and pass its length on.
 */
#include "filter/core/lowpass.h"

#include <cmath>

#include "spectral/core/window.h"

namespace {

constexpr double kPi = 3.14159265358979323846264338327950288;
// 2.285 * 2 pi: Kaiser's transition-width constant per cycle per sample.
constexpr double kKaiserWidth = 14.357078426905355;

}  // namespace

std::uint64_t kaiser_num_taps(std::int64_t L, double atten_db, double f1, double f2) {
  if (L <= 0) return 0;
  const double t = (atten_db - 8.0) * static_cast<double>(L) / ((f2 - f1) * kKaiserWidth) + 1.0;
  // Truncating a value outside the integer range is undefined: such input has no
  // usable length at all.
  if (!(t >= 0.0 && t < 9223372036854775808.0)) return 0;
  // OR-ing 1 makes m odd. For fpass 0.2, fstop 0.3 and 60 dB: t = 52 / (0.05 * 14.357) + 1 = 73.4,
  // m = 73, and the result is 74; lowpass_check then makes that 75.
  const std::uint64_t m = static_cast<std::uint64_t>(t) | 1;
  return m / static_cast<std::uint64_t>(L) + 1;
}

double kaiser_beta_fir(double a) {
  // The constant is 0.1102 * 8.7, so this is 0.1102 (a - 8.7).
  if (a > 50.0) return 0.1102 * a - 0.9587399999999999;
  if (a >= 21.0) return 0.5842 * std::pow(a - 21.0, 0.4) + 0.07886 * (a - 21.0);
  return 0.0;
}

int lowpass_check(double fpass, double fstop, double atten_db, std::uint64_t* n_taps) {
  *n_taps = 0;
  if (!std::isfinite(fpass) || !std::isfinite(fstop) || !std::isfinite(atten_db))
    return LOWPASS_NOT_FINITE;
  if (!(fpass > 0.0)) return LOWPASS_FPASS;
  if (!(fstop > fpass)) return LOWPASS_FSTOP;
  if (!(atten_db > 8.0)) return LOWPASS_ATTEN;
  const std::uint64_t n = kaiser_num_taps(1, atten_db, fpass / 2.0, fstop / 2.0);
  if (n == 0 || (n | 1) > LOWPASS_MAX_TAPS) return LOWPASS_TOO_LONG;
  *n_taps = n | 1;
  return LOWPASS_OK;
}

void lowpass_design(float* taps, std::uint64_t n, double fpass, double fstop, double atten_db) {
  if (n == 0) return;
  kaiser_window(taps, n, static_cast<float>(kaiser_beta_fir(atten_db)));
  const double ctr = static_cast<double>(n - 1) / 2.0;
  const double fc = fpass + fstop;  // twice the cutoff, in units of Nyquist
  for (std::uint64_t j = 0; j < n; ++j) {
    const double d = static_cast<double>(j) - ctr;
    // At the centre tap the sinc's limit is fc / 2. This also avoids dividing by zero; with odd n,
    // j = ctr at exactly one tap.
    const double h = d == 0.0 ? fc * 0.5 : std::sin(kPi / 2.0 * fc * d) / (kPi * d);
    taps[j] = static_cast<float>(static_cast<double>(taps[j]) * h);
  }
}
