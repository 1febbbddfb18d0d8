// Detection statistics of non-coherent integration.
//
// Model: each look is the squared envelope of complex Gaussian noise with unit
// variance per component, optionally plus a constant (non-fluctuating) signal; M
// looks are summed and compared with a threshold T on the amplitude scale (the
// incomplete-gamma arguments use y = T^2 / 2). The carrier acquisition asks one
// design question of it: how many looks make a signal of a given per-sample
// amplitude SNR detectable with probability pd while noise alone crosses the
// threshold with probability pfa.
//
// Pure functions in double precision: no state, no allocation, no error path.
// Arguments outside the model are the caller's to exclude.
#pragma once

#include <cstdint>

// Upper regularised incomplete gamma Q(a, x) = Gamma(a, x) / Gamma(a).
// a: >= 1; x: any (x <= 0 gives 1).
double det_gamma_q(std::int32_t a, double x);

// Generalised Marcum Q-function Q_M(a, b). m: looks, >= 1; a: non-centrality
// amplitude, >= 0; b: threshold (b <= 0 gives 1).
double det_marcum_q(std::int32_t m, double a, double b);

// Single-look threshold sqrt(-2 ln pfa). pfa: 0 < pfa < 1.
double det_rayleigh_threshold(double pfa);

// Threshold T with Q_M(0, T) = pfa. pfa: 0 < pfa < 1; m: looks (m <= 1 gives the
// single-look threshold).
double det_threshold_noncoh(double pfa, std::int32_t m);

// Detection probability Q_M(snr * sqrt(2 m n), t). snr: per-sample amplitude SNR,
// >= 0; n: samples per look, >= 1; m: looks, >= 1; t: threshold.
double det_pd_noncoh(double snr, std::int32_t n, std::int32_t m, double t);

// Smallest look count M in [1, n_max] whose detection probability at its own
// threshold reaches pd, or -1 when n_max looks do not. snr: >= 0; n: samples per
// look, >= 1; pd, pfa: in (0, 1); n_max: >= 1.
std::int32_t det_n_noncoh(double snr, std::int32_t n, double pd, double pfa, std::int32_t n_max);
