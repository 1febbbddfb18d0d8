#include "acquire/core/det_stats.h"

#include <algorithm>
#include <cmath>

namespace {

constexpr int kMaxIter = 300;
constexpr double kEps = 1e-15;
constexpr double kTiny = 1e-300;
// Relative size below which a Poisson-weighted term no longer changes the sum.
constexpr double kSumEps = 1e-14;
constexpr double kMaxNonCentrality = 1e9;

}  // namespace

double det_gamma_q(std::int32_t a, double x) {
  if (x <= 0.0) return 1.0;
  const double ad = static_cast<double>(a);
  const double g = std::log(x) * ad - (std::lgamma(ad) + x);
  if (x < ad + 1.0) {
    // Series for the lower function P; Q = 1 - P.
    double term = 1.0 / ad, sum = term;
    for (int i = 1; i <= kMaxIter; ++i) {
      term = term * x / (ad + i);
      sum += term;
      if (std::fabs(sum) * kEps > std::fabs(term)) break;
    }
    return 1.0 - sum * std::exp(g);
  }
  // Continued fraction for Q (modified Lentz).
  double bq = x + 1.0 - ad;
  double u = 1.0 / kTiny;
  double v = 1.0 / bq;
  double h = v;
  for (int i = 1; i <= kMaxIter; ++i) {
    const double an = -i * (i - ad);
    bq += 2.0;
    const double vd = an * v + bq;
    u = bq + an / u;
    v = std::fabs(vd) < kTiny ? 1.0 / kTiny : 1.0 / vd;
    if (std::fabs(u) < kTiny) u = kTiny;
    const double delta = v * u;
    h *= delta;
    if (std::fabs(delta - 1.0) < kEps) break;
  }
  return std::exp(g) * h;
}

// Q_M(a, b) = sum_k Poisson(k; a^2/2) Q(M + k, b^2/2), summed outward from the
// Poisson mode; each neighbouring Q follows from the last by one recurrence step.
double det_marcum_q(std::int32_t m, double a, double b) {
  if (b <= 0.0) return 1.0;
  // Far above the threshold the Gaussian tail already says detection is certain.
  if (a > b && 0.5 * std::erfc((b - a) * 0.7071067811865476) >= 0.99999999999999) return 1.0;
  const double y = b * b * 0.5;
  if (a < 1e-14) return det_gamma_q(m, y);
  const double x = a * a * 0.5;
  // Beyond this the Poisson sum would need look counts past the 32-bit range; the
  // Poisson spread is then a vanishing fraction of its mean and the normal
  // approximation of the tail holds.
  if (x > kMaxNonCentrality) return 0.5 * std::erfc((b - a) * 0.7071067811865476);
  const double md = static_cast<double>(m);
  const long long k0 = std::max(0LL, static_cast<long long>(x + 0.5));
  const long long w = static_cast<long long>(12.0 * std::sqrt(x + 1.0));
  const double k0d = static_cast<double>(k0);
  const double p0 = std::exp(k0d * std::log(x) - (std::lgamma(k0d + 1.0) + x));
  const double q0 = det_gamma_q(static_cast<std::int32_t>(m + k0), y);
  double sum = p0 * q0;

  // Upward: Q(M+k+1, y) = Q(M+k, y) + y^(M+k) e^-y / Gamma(M+k+1).
  double p = p0, q = q0;
  double d = std::exp((md + k0d) * std::log(y) - (std::lgamma(md + k0d + 1.0) + y));
  for (long long k = k0 + 1; k <= k0 + w + 60; ++k) {
    const double kd = static_cast<double>(k);
    p = p * x / kd;
    q = q + d;
    d = d * y / (md + kd);
    const double term = p * q;
    sum += term;
    if (term < sum * kSumEps) break;
  }

  // Downward: Q(M+i-1, y) = Q(M+i, y) - y^(M+i-1) e^-y / Gamma(M+i).
  p = p0;
  q = q0;
  const long long kl = std::max(0LL, k0 - w - 60);
  for (long long i = k0; i >= kl + 1; --i) {
    const double id = static_cast<double>(i);
    p = p * (2.0 / (a * a)) * id;
    const double e = std::exp((id + md - 1.0) * std::log(y) - (std::lgamma(id + md) + y));
    q = std::max(0.0, q - e);
    const double term = q * p;
    sum += term;
    if (term < sum * kSumEps) break;
  }
  return sum;
}

double det_rayleigh_threshold(double pfa) { return std::sqrt(std::log(pfa) * -2.0); }

double det_threshold_noncoh(double pfa, std::int32_t m) {
  if (m <= 1) return det_rayleigh_threshold(pfa);
  double hi = std::max(1.0, std::sqrt(-2.0 * std::log(pfa)));
  double lo = 0.0;
  while (det_marcum_q(m, 0.0, hi) > pfa) hi = 2.0 * hi;
  for (int i = 0; i < 100; ++i) {
    const double mid = (hi + lo) * 0.5;
    if (det_marcum_q(m, 0.0, mid) > pfa)
      lo = mid;
    else
      hi = mid;
  }
  return (hi + lo) * 0.5;
}

double det_pd_noncoh(double snr, std::int32_t n, std::int32_t m, double t) {
  return det_marcum_q(m, std::sqrt(2.0 * m * static_cast<double>(n)) * snr, t);
}

std::int32_t det_n_noncoh(double snr, std::int32_t n, double pd, double pfa, std::int32_t n_max) {
  if (pd > det_pd_noncoh(snr, n, n_max, det_threshold_noncoh(pfa, n_max))) return -1;
  std::int32_t lo = 1, hi = n_max;
  while (lo < hi) {
    const std::int32_t mid = lo + (hi - lo) / 2;
    if (det_pd_noncoh(snr, n, mid, det_threshold_noncoh(pfa, mid)) >= pd)
      hi = mid;
    else
      lo = mid + 1;
  }
  return lo;
}
