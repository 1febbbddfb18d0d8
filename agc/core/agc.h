// Log-domain feedback automatic gain control for complex64 samples.
//
// Each sample is multiplied by a linear gain; an exponential-moving-average
// detector measures the power of the gained output, and the error between the
// reference level and the measured level (in dB) is integrated into the gain
// command. agc_step runs the detector every sample and may hold the gain for
// gain_update_period samples; agc_steps updates the loop once per chunk of decim
// samples and ramps the gain linearly across each chunk. Outputs are clipped per
// component after the detector has seen them, so clipping never disturbs the loop.
// Each loop update can be reported to a borrowed telemetry context.
//
// State blob: tag "AGC ", version 3, 120 bytes: header, then ref_db, loop_bw,
// alpha (f64), decim (u64), clip_db (f64), gain_update_period (u64), gain_db,
// p_avg, g_last (f64), hold_count (u64), clip_lin (f32), 20 zero bytes. It carries
// the loop settings with the loop state; the telemetry attachment never travels.
#pragma once

#include <cstdint>

#include "common/core/samples.h"

struct agc_t;
struct zr_tlm_t;

// Any values are stored, none validated. Null only when memory runs out.
agc_t* agc_create(double ref_db, double loop_bw, double alpha);
// agc: record or null (ignored). A telemetry context is borrowed, never freed here.
void agc_destroy(agc_t* agc);
// Back to the post-create loop state; settings and the telemetry attachment stay.
void agc_reset(agc_t* agc);
// One sample through the per-sample loop; returns the clipped output.
cf32_t agc_step(agc_t* agc, cf32_t x);
// n samples through the chunked loop. x, out: n samples each; out may be x itself
// (never a partial overlap).
void agc_steps(agc_t* agc, const cf32_t* x, cf32_t* out, std::uint64_t n);
// 20 log10 of the gain applied to the most recent sample, exact.
double agc_applied_gain_db(const agc_t* agc);
// Samples until the per-sample loop, started gain_err_db away from its settled
// gain, comes within tol_db of it; 0 for invalid arguments (need 0 < alpha <= 1,
// loop_bw > 0, tol_db > 0, finite gain_err_db) or no settling within
// floor(16 / loop_bw) + 1 samples.
std::uint64_t agc_settling_samples(double loop_bw, double alpha, double gain_err_db,
                                   double tol_db);
// ctx: context to report to, or null to detach (probe ids kept). prefix: probe
// name prefix, null for "agc"; the probes are "<prefix>.gain_db" and
// "<prefix>.level_db", truncated to 31 characters. decim: >= 1.
// Returns 0, or -4 with the record unchanged when either probe is refused.
int agc_set_telemetry(agc_t* agc, zr_tlm_t* ctx, const char* prefix, std::uint32_t decim);
// The attached context (borrowed) or null, and the two probe ids.
zr_tlm_t* agc_telemetry(const agc_t* agc);
std::uint32_t agc_probe_gain(const agc_t* agc);
std::uint32_t agc_probe_level(const agc_t* agc);

// Settings: stored as given; a new ref_db re-seeds the detector only at reset.
double agc_ref_db(const agc_t* agc);
double agc_loop_bw(const agc_t* agc);
double agc_alpha(const agc_t* agc);
double agc_clip_db(const agc_t* agc);
std::uint64_t agc_decim(const agc_t* agc);
std::uint64_t agc_gain_update_period(const agc_t* agc);
void agc_set_ref_db(agc_t* agc, double v);
void agc_set_loop_bw(agc_t* agc, double v);
void agc_set_alpha(agc_t* agc, double v);
void agc_set_clip_db(agc_t* agc, double v);
// decim: chunk length of agc_steps, 0 acts as 1.
void agc_set_decim(agc_t* agc, std::uint64_t v);
// v: loop update period of agc_step in samples, 0 acts as 1.
void agc_set_gain_update_period(agc_t* agc, std::uint64_t v);
// The loop integrator, dB.
double agc_gain_db(const agc_t* agc);

// 120.
std::uint64_t agc_state_size(const agc_t* agc);
// buf: exactly 120 bytes. The record is not changed.
void agc_get_state(const agc_t* agc, std::uint8_t* buf);
// buf: 120 bytes. Returns 0, or -4 (record unchanged) on a wrong tag, version,
// marker or total size. Settings and loop state are restored; the telemetry
// attachment and probe ids stay those of this record.
int agc_set_state(agc_t* agc, const std::uint8_t* buf);

// The loop's two approximations, exposed for testing.
// 10^(d/20): degree-4 polynomial on a power-of-two split; relative error below
// 8e-4 (0.007 dB); d beyond +-6159 dB saturates (0 below).
double agc_fast_db_to_gain(double d);
// 10 log10(v) for a normal positive v; absolute error below 0.008 dB.
double agc_fast_power_db(double v);
