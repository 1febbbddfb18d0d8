#include "agc/core/agc.h"

#include <bit>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>

#include "common/core/guard.h"
#include "common/core/state_header.h"
#include "zr_tlm/zr_tlm_core.h"

struct agc_t {
  double ref_db = 0.0;
  double loop_bw = 0.0;
  double alpha = 0.0;
  std::uint64_t decim = 8;
  double clip_db = 120.0;
  std::uint64_t gain_update_period = 1;
  double gain_db = 0.0;
  double p_avg = 1.0;
  double g_last = 1.0;
  std::uint64_t hold_count = 0;
  float clip_lin = 0.0f;
  zr_tlm_t* tlm = nullptr;
  std::uint32_t probe_gain = 0;
  std::uint32_t probe_level = 0;
};

namespace {

constexpr char kTag[] = "AGC ";
constexpr std::uint16_t kVersion = 3;
constexpr std::uint32_t kStateBytes = 120;

// 2^257: the largest power the detector takes in; it keeps every logarithm finite.
constexpr double kPowerCeiling = 2.315841784746324e77;
constexpr double kPowerFloor = 1e-30;

inline double fast_db_to_gain(double d) {
  double o = d * 0.16609640474436813;  // log2(10) / 20
  if (!(std::fabs(o) <= 1023.0)) o = o > 1023.0 ? 1023.0 : -1023.0;  // NaN -> -1023
  // floor(o) by truncation: exact for |o| <= 1023 and free of a library call.
  std::int64_t ti = static_cast<std::int64_t>(o);
  if (static_cast<double>(ti) > o) --ti;
  const double f = o - static_cast<double>(ti);
  const double u = f * 0.6931471805599453;
  const double p = ((((f * 0.028881132523331052 + 0.16666666666666666) * u + 0.5) * u + 1.0) * u + 1.0);
  const double two_t = std::bit_cast<double>(static_cast<std::uint64_t>(ti + 1023) << 52);
  return two_t * p;
}

// v: normal and positive (the guards below make sure of it).
inline double fast_power_db(double v) {
  const std::uint64_t bits = std::bit_cast<std::uint64_t>(v);
  const double e = static_cast<double>(static_cast<std::int64_t>((bits >> 52) & 0x7FF) - 1023);
  const double m = std::bit_cast<double>((bits & 0x000FFFFFFFFFFFFFull) | 0x3FF0000000000000ull);
  const double s = (m - 1.0) / (m + 1.0);
  return 3.010299956639812 * (e + (s * s / 3.0 + 1.0) * (s * 2.885390081777927));
}

// A power entering the detector: NaN or above 2^257 becomes 2^257.
inline double guard_power(double m) { return (m <= kPowerCeiling) ? m : kPowerCeiling; }

// The detector level in dB: p_avg + 1e-30 clamped to [1e-30, 2^257], NaN to 2^257.
inline double level_db_of(double p_avg) {
  double v = p_avg + kPowerFloor;
  if (!(v <= kPowerCeiling)) v = kPowerCeiling;
  else if (v < kPowerFloor) v = kPowerFloor;
  return fast_power_db(v);
}

inline float clip(float y, float cl) {
  y = y >= -cl ? y : -cl;  // NaN -> -cl
  return y <= cl ? y : cl;
}

// Per-update coefficient of a chunk of v samples from a per-sample one c:
// 1 - (1 - c)^v, saturated outside (0, 1); a single sample uses c as it is.
double chunk_coef(double c, std::uint64_t v) {
  if (v == 1) return c;
  if (c <= 0.0) return 0.0;
  if (c >= 1.0) return 1.0;
  return -std::expm1(static_cast<double>(v) * std::log1p(-c));
}

inline void report(agc_t* a, double gain_db, double level_db) {
  if (zr_tlm_t* t = a->tlm) {
    zr_tlm_emit(t, a->probe_gain, gain_db);
    zr_tlm_emit(t, a->probe_level, level_db);
  }
}

void seed_loop(agc_t* a) {
  a->gain_db = 0.0;
  a->g_last = 1.0;
  a->hold_count = 0;
  a->clip_lin = static_cast<float>(fast_db_to_gain(a->clip_db));
  a->p_avg = std::pow(10.0, a->ref_db / 10.0);
}

// The detector and integrator of one agc_step sample with output y; P the update
// period. Returns true when a loop update happened (level in *level_db).
inline bool detect_step(agc_t* a, float yr, float yi, std::uint64_t P, double* level_db) {
  const double m = guard_power(static_cast<double>(yr) * yr + static_cast<double>(yi) * yi);
  a->p_avg = a->alpha >= 1.0 ? m : a->p_avg + a->alpha * (m - a->p_avg);
  if (++a->hold_count < P) return false;
  *level_db = level_db_of(a->p_avg);
  a->gain_db = a->gain_db + (a->ref_db - *level_db) * (static_cast<double>(P) * 4.0 * a->loop_bw);
  a->clip_lin = static_cast<float>(fast_db_to_gain(a->clip_db));
  a->hold_count = 0;
  return true;
}

inline double step_gain(agc_t* a) {
  if (a->hold_count == 0) a->g_last = fast_db_to_gain(a->gain_db);
  return a->g_last;
}

// Output samples per block of the chunk kernel: 16 float lanes, two vector
// registers under AVX2.
constexpr std::uint64_t kBlock = 8;

#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__)
#define KV_AGC_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define KV_AGC_CLONES
#endif

// One chunk of v samples with the gain ramping from a (exclusive) to a + v G:
// writes the clipped outputs and returns the sum of squares of the unclipped
// ones, accumulated in 16 float lanes and added up in a fixed order. Inlined
// into the chunk loop below, which is compiled once per instruction set.
inline float ramp_chunk(const float* __restrict x, float* __restrict y, std::uint64_t v, double a,
                        double G, float cl) {
  float acc[2 * kBlock] = {};
  std::uint64_t k = 0;
  for (; k + kBlock <= v; k += kBlock) {
    float g[2 * kBlock];
    for (std::uint64_t j = 0; j < kBlock; ++j) {
      const float gj = static_cast<float>(a + static_cast<double>(k + j + 1) * G);
      g[2 * j] = gj;
      g[2 * j + 1] = gj;
    }
    const float* xi = x + 2 * k;
    float* yo = y + 2 * k;
    for (std::uint64_t i = 0; i < 2 * kBlock; ++i) {
      const float o = g[i] * xi[i];
      acc[i] += o * o;
      yo[i] = clip(o, cl);
    }
  }
  for (std::uint64_t i = 0; k < v; ++k, i += 2) {
    const float gj = static_cast<float>(a + static_cast<double>(k + 1) * G);
    const float re = gj * x[2 * k], im = gj * x[2 * k + 1];
    acc[i] += re * re;
    acc[i + 1] += im * im;
    y[2 * k] = clip(re, cl);
    y[2 * k + 1] = clip(im, cl);
  }
  // Pairwise, halving the lanes each time; written out so it stays in registers.
  float h8[8], h4[4];
  for (int i = 0; i < 8; ++i) h8[i] = acc[i] + acc[i + 8];
  for (int i = 0; i < 4; ++i) h4[i] = h8[i] + h8[i + 4];
  return (h4[0] + h4[2]) + (h4[1] + h4[3]);
}

// Loop update after a chunk of v samples whose output power sum is S, on the
// detector and integrator held in p_avg and gain_db.
inline void chunk_update(const agc_t* a, double& p_avg, double& gain_db, float S, double inv_v,
                         double av, double Kv, zr_tlm_t* tlm) {
  double L = static_cast<double>(S) * inv_v;
  if (!(L <= kPowerCeiling)) L = kPowerCeiling;
  else if (L < 0.0) L = 0.0;
  p_avg = av >= 1.0 ? L : p_avg + av * (L - p_avg);
  const double level = level_db_of(p_avg);
  gain_db = gain_db + Kv * (a->ref_db - level);
  if (tlm) {
    zr_tlm_emit(tlm, a->probe_gain, gain_db);
    zr_tlm_emit(tlm, a->probe_level, level);
  }
}

inline void chunk_update(agc_t* a, float S, double inv_v, double av, double Kv) {
  chunk_update(a, a->p_avg, a->gain_db, S, inv_v, av, Kv, a->tlm);
}

// `chunks` whole chunks of D samples from gain a on; returns the last chunk's
// gain. The loop is latency-bound on the loop update; the chunk kernel inlines.
KV_AGC_CLONES
double whole_chunks(agc_t* agc, const cf32_t* x, cf32_t* out, std::uint64_t chunks,
                    std::uint64_t D, double a, double av, double kv, float cl) {
  const double inv_d = 1.0 / static_cast<double>(D);
  const float* xf = reinterpret_cast<const float*>(x);
  float* yf = reinterpret_cast<float*>(out);
  // The loop state stays in registers, whatever the telemetry stores may alias.
  double p_avg = agc->p_avg, gain_db = agc->gain_db;
  zr_tlm_t* const tlm = agc->tlm;
  for (std::uint64_t c = 0; c < chunks; ++c, xf += 2 * D, yf += 2 * D) {
    const double E = fast_db_to_gain(gain_db);
    const float S = ramp_chunk(xf, yf, D, a, (E - a) * inv_d, cl);
    chunk_update(agc, p_avg, gain_db, S, inv_d, av, kv, tlm);
    a = E;
  }
  agc->p_avg = p_avg;
  agc->gain_db = gain_db;
  return a;
}

}  // namespace

agc_t* agc_create(double ref_db, double loop_bw, double alpha) {
  return kv::guard<agc_t*>(nullptr, [&] {
    auto a = std::make_unique<agc_t>();
    a->ref_db = ref_db;
    a->loop_bw = loop_bw;
    a->alpha = alpha;
    seed_loop(a.get());
    return a.release();
  });
}

void agc_destroy(agc_t* agc) { delete agc; }

void agc_reset(agc_t* agc) { seed_loop(agc); }

cf32_t agc_step(agc_t* agc, cf32_t x) {
  const std::uint64_t P = agc->gain_update_period ? agc->gain_update_period : 1;
  const float g = static_cast<float>(step_gain(agc));
  const float yr = g * x.re, yi = g * x.im;
  double level = 0.0;
  if (detect_step(agc, yr, yi, P, &level)) report(agc, agc->gain_db, level);
  const float cl = agc->clip_lin;
  return {clip(yr, cl), clip(yi, cl)};
}

void agc_steps(agc_t* agc, const cf32_t* x, cf32_t* out, std::uint64_t n) {
  if (n == 0) return;
  const std::uint64_t D = agc->decim ? agc->decim : 1;
  const float cl = static_cast<float>(fast_db_to_gain(agc->clip_db));
  const double k_sample = 4.0 * agc->loop_bw;
  double a = whole_chunks(agc, x, out, n / D, D, agc->g_last, chunk_coef(agc->alpha, D),
                          chunk_coef(k_sample, D), cl);
  const std::uint64_t i = n / D * D;
  if (i < n) {  // a final, shorter chunk with its own coefficients
    const std::uint64_t v = n - i;
    const double inv_v = 1.0 / static_cast<double>(v);
    const double E = fast_db_to_gain(agc->gain_db);
    const float S = ramp_chunk(reinterpret_cast<const float*>(x + i),
                               reinterpret_cast<float*>(out + i), v, a, (E - a) * inv_v, cl);
    chunk_update(agc, S, inv_v, chunk_coef(agc->alpha, v), chunk_coef(k_sample, v));
    a = E;
  }
  agc->g_last = a;
}

double agc_applied_gain_db(const agc_t* agc) {
  double g = agc->g_last;
  if (!(g >= DBL_MIN)) g = DBL_MIN;  // NaN too
  if (g > DBL_MAX) g = DBL_MAX;
  return 20.0 * std::log10(g);
}

std::uint64_t agc_settling_samples(double loop_bw, double alpha, double gain_err_db,
                                   double tol_db) {
  if (!(alpha > 0.0 && alpha <= 1.0) || !(loop_bw > 0.0) || !(tol_db > 0.0) ||
      !std::isfinite(gain_err_db))
    return 0;
  if (tol_db >= std::fabs(gain_err_db)) return 1;
  const double cap_f = std::floor(16.0 / loop_bw);
  if (!(cap_f < 18446744073709551616.0)) return 0;
  const auto cap = static_cast<std::uint64_t>(cap_f);
  agc_t s;  // as agc_create would make it, detector seeded at unit power
  s.ref_db = 0.0;
  s.loop_bw = loop_bw;
  s.alpha = alpha;
  s.p_avg = 1.0;
  s.g_last = 1.0;
  s.clip_lin = static_cast<float>(fast_db_to_gain(s.clip_db));
  const float A = static_cast<float>(std::pow(10.0, -gain_err_db / 20.0));
  for (std::uint64_t i = 0;; ++i) {
    const double before_gain = s.gain_db, before_p = s.p_avg;
    const float g = static_cast<float>(step_gain(&s));
    const float ga = g * A;
    double level = 0.0;
    detect_step(&s, ga * 0.6f, ga * 0.8f, 1, &level);
    if (std::fabs(s.gain_db - gain_err_db) <= tol_db) return i + 1;
    // A loop that no longer moves repeats itself to the cap: answer now.
    if (i == cap || (s.gain_db == before_gain && s.p_avg == before_p)) return 0;
  }
}

int agc_set_telemetry(agc_t* agc, zr_tlm_t* ctx, const char* prefix, std::uint32_t decim) {
  if (!ctx) {
    agc->tlm = nullptr;
    return 0;
  }
  if (!prefix) prefix = "agc";
  char gain_name[ZR_TLM_NAME_BYTES], level_name[ZR_TLM_NAME_BYTES];
  std::snprintf(gain_name, sizeof gain_name, "%s.gain_db", prefix);
  std::snprintf(level_name, sizeof level_name, "%s.level_db", prefix);
  const int g = zr_tlm_probe_register(ctx, gain_name, decim);
  if (g < 0) return -4;
  const int l = zr_tlm_probe_register(ctx, level_name, decim);
  if (l < 0) return -4;
  agc->probe_gain = static_cast<std::uint32_t>(g);
  agc->probe_level = static_cast<std::uint32_t>(l);
  agc->tlm = ctx;
  return 0;
}

zr_tlm_t* agc_telemetry(const agc_t* agc) { return agc->tlm; }
std::uint32_t agc_probe_gain(const agc_t* agc) { return agc->probe_gain; }
std::uint32_t agc_probe_level(const agc_t* agc) { return agc->probe_level; }

double agc_ref_db(const agc_t* agc) { return agc->ref_db; }
double agc_loop_bw(const agc_t* agc) { return agc->loop_bw; }
double agc_alpha(const agc_t* agc) { return agc->alpha; }
double agc_clip_db(const agc_t* agc) { return agc->clip_db; }
std::uint64_t agc_decim(const agc_t* agc) { return agc->decim; }
std::uint64_t agc_gain_update_period(const agc_t* agc) { return agc->gain_update_period; }
void agc_set_ref_db(agc_t* agc, double v) { agc->ref_db = v; }
void agc_set_loop_bw(agc_t* agc, double v) { agc->loop_bw = v; }
void agc_set_alpha(agc_t* agc, double v) { agc->alpha = v; }
void agc_set_clip_db(agc_t* agc, double v) { agc->clip_db = v; }
void agc_set_decim(agc_t* agc, std::uint64_t v) { agc->decim = v; }
void agc_set_gain_update_period(agc_t* agc, std::uint64_t v) { agc->gain_update_period = v; }
double agc_gain_db(const agc_t* agc) { return agc->gain_db; }

std::uint64_t agc_state_size(const agc_t*) { return kStateBytes; }

void agc_get_state(const agc_t* agc, std::uint8_t* buf) {
  std::memset(buf, 0, kStateBytes);
  kv::state_put_header(buf, kTag, kVersion, kStateBytes);
  std::uint8_t* p = buf + kv::kStateHeaderSize;
  kv::put_f64(p + 0, agc->ref_db);
  kv::put_f64(p + 8, agc->loop_bw);
  kv::put_f64(p + 16, agc->alpha);
  kv::put_u64(p + 24, agc->decim);
  kv::put_f64(p + 32, agc->clip_db);
  kv::put_u64(p + 40, agc->gain_update_period);
  kv::put_f64(p + 48, agc->gain_db);
  kv::put_f64(p + 56, agc->p_avg);
  kv::put_f64(p + 64, agc->g_last);
  kv::put_u64(p + 72, agc->hold_count);
  kv::put_f32(p + 80, agc->clip_lin);
}

int agc_set_state(agc_t* agc, const std::uint8_t* buf) {
  if (!kv::state_check_header(buf, kTag, kVersion, kStateBytes)) return -4;
  const std::uint8_t* p = buf + kv::kStateHeaderSize;
  agc->ref_db = kv::get_f64(p + 0);
  agc->loop_bw = kv::get_f64(p + 8);
  agc->alpha = kv::get_f64(p + 16);
  agc->decim = kv::get_u64(p + 24);
  agc->clip_db = kv::get_f64(p + 32);
  agc->gain_update_period = kv::get_u64(p + 40);
  agc->gain_db = kv::get_f64(p + 48);
  agc->p_avg = kv::get_f64(p + 56);
  agc->g_last = kv::get_f64(p + 64);
  agc->hold_count = kv::get_u64(p + 72);
  agc->clip_lin = kv::get_f32(p + 80);
  return 0;
}

double agc_fast_db_to_gain(double d) { return fast_db_to_gain(d); }
double agc_fast_power_db(double v) { return fast_power_db(v); }
