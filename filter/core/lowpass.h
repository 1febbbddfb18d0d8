// Kaiser-windowed-sinc lowpass design. Band edges are fractions of the Nyquist
// frequency (1.0 = fs/2); the length follows from the transition band and the
// stopband attenuation, and is always odd (linear phase, symmetric taps).
#pragma once

#include <cstdint>

// The longest design lowpass_check accepts.
inline constexpr std::uint64_t LOWPASS_MAX_TAPS = std::uint64_t{1} << 20;

// Kaiser's length estimate for an FIR of up-sampling factor L with stopband
// attenuation atten_db and a transition band from f1 to f2 cycles per sample:
// t = (atten_db - 8) L / ((f2 - f1) 2.285 2 pi) + 1, truncated and made odd (m),
// then m / L + 1. Returns 0 for L <= 0, and when t is not a finite number in
// [0, 2^63) (no usable length).
std::uint64_t kaiser_num_taps(std::int64_t L, double atten_db, double f1, double f2);

// Kaiser's beta for an FIR with stopband attenuation a dB: 0.1102 (a - 8.7) above
// 50, 0.5842 (a - 21)^0.4 + 0.07886 (a - 21) from 21 to 50, else 0 (also for NaN).
double kaiser_beta_fir(double a);

// Outcome of lowpass_check.
enum : int {
  LOWPASS_OK = 0,
  LOWPASS_NOT_FINITE = 1,  // fpass, fstop or atten_db is NaN or infinite
  LOWPASS_FPASS = 2,       // fpass <= 0
  LOWPASS_FSTOP = 3,       // fstop <= fpass
  LOWPASS_ATTEN = 4,       // atten_db <= 8 (the length formula needs more)
  LOWPASS_TOO_LONG = 5,    // more than LOWPASS_MAX_TAPS taps
};

// The length of the design for (fpass, fstop, atten_db): kaiser_num_taps(1,
// atten_db, fpass/2, fstop/2) made odd. Writes it to *n_taps (0 unless the
// parameters are usable) and returns LOWPASS_OK or the first failed condition,
// in the order of the codes above.
int lowpass_check(double fpass, double fstop, double atten_db, std::uint64_t* n_taps);

// taps: n float32 values, filled: the Kaiser window of beta
// (float) kaiser_beta_fir(atten_db) times the ideal lowpass with its cutoff
// halfway between fpass and fstop, not renormalised. n: odd, >= 1 (as
// lowpass_check gives it).
void lowpass_design(float* taps, std::uint64_t n, double fpass, double fstop, double atten_db);
