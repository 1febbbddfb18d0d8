// Streaming correlation detectors.
//
// Chunks of any length enter a double-mapped ring; every whole frame of n samples
// is correlated in place out of the ring with a fixed reference (integrate-and-
// dump over dwell frames); after every dump the map's magnitudes give the peak and
// its position, a noise estimate over an inclusive range of map positions (mean,
// median, min or max) and their ratio, the test statistic. A dump is reported when
// the threshold is 0 or the statistic exceeds it strictly (a NaN threshold never
// reports). detector_t works on 1-D frames and reports the peak lag;
// detector2d_t on ny x nx frames streamed row-major and reports (row, col).
//
// Every buffer is made at creation: pushing allocates nothing.
//
// State blobs: "DET1" (48 + corr blob + 8 ring_cap bytes) and "DET2" (56 + corr2d
// blob + 8 ring_cap bytes): header, the correlator's complete blob, the number F
// of samples waiting in the ring, ring_cap samples (the F waiting ones first), then
// the measurements of the latest dump and its flag. The map is not carried.
#pragma once

#include <cstdint>

#include "common/core/samples.h"

struct detector_t;
struct detector2d_t;

struct det_result_t {
  std::uint64_t lag;
  float peak_mag;
  float noise_est;
  float test_stat;
  std::uint32_t reserved;
};

struct det_result2d_t {
  std::uint64_t row;
  std::uint64_t col;
  float peak_mag;
  float noise_est;
  float test_stat;
  std::uint32_t reserved;
};

// Noise estimator indices.
enum : std::int32_t {
  DET_NOISE_MEAN = 0,
  DET_NOISE_MEDIAN = 1,
  DET_NOISE_MIN = 2,
  DET_NOISE_MAX = 3,
};

// ref: n samples (n >= 1); dwell >= 1; noise_lo / noise_hi: inclusive range of map
// positions, each clamped to n - 1, a reversed pair swapped; noise_mode: 0..3;
// threshold: 0 reports every dump; nthreads: ignored. Null for an invalid
// parameter or exhausted memory.
detector_t* detector_create(const cf32_t* ref, std::uint64_t n, std::uint64_t dwell,
                            std::uint64_t noise_lo, std::uint64_t noise_hi,
                            std::int32_t noise_mode, float threshold, std::int32_t nthreads);
void detector_destroy(detector_t* d);
// Empties the ring, zeroes the correlator and clears the map flag; the latest
// measurements stay.
void detector_reset(detector_t* d);
// x: len samples; results: cap records. Writes the chunk into the ring as room
// allows and correlates every whole frame, until the chunk is in or cap results
// are found (a call with len 0 still correlates the whole frames waiting). Once cap results are found the call stops: whole frames already in
// the ring stay for the next call and the rest of x is not taken. *consumed (when
// not null) receives the number of samples of x taken. Returns the results written.
std::uint64_t detector_push(detector_t* d, const cf32_t* x, std::uint64_t len,
                            det_result_t* results, std::uint64_t cap,
                            std::uint64_t* consumed = nullptr);
void detector_set_threshold(detector_t* d, float threshold);

std::uint64_t detector_n(const detector_t* d);
std::uint64_t detector_dwell(const detector_t* d);
std::uint64_t detector_count(const detector_t* d);
std::uint64_t detector_ring_cap(const detector_t* d);
std::uint64_t detector_noise_lo(const detector_t* d);
std::uint64_t detector_noise_hi(const detector_t* d);
std::int32_t detector_noise_mode(const detector_t* d);
float detector_threshold(const detector_t* d);
// The reference as given: n samples.
const cf32_t* detector_ref(const detector_t* d);
// The map of the latest dump (n samples; zeros before the first), or null when no
// dump has happened since creation or reset.
const cf32_t* detector_last_map(const detector_t* d);
// The map storage (n samples) whether or not a dump happened.
cf32_t* detector_map(detector_t* d);
// Makes buf (n samples, outliving the record) the map storage from now on; the
// current map is copied into it.
void detector_use_map(detector_t* d, cf32_t* buf);
// True once detector_use_map has given the record a caller's buffer.
bool detector_map_borrowed(const detector_t* d);
std::int64_t detector_last_lag(const detector_t* d);
float detector_last_peak(const detector_t* d);
float detector_last_noise(const detector_t* d);
float detector_last_stat(const detector_t* d);

std::uint64_t detector_state_size(const detector_t* d);
void detector_get_state(const detector_t* d, std::uint8_t* buf);
// Returns 0, or -4 with the record unchanged (a waiting count above ring_cap is
// refused before the correlator is touched). The map storage is zeroed on success.
int detector_set_state(detector_t* d, const std::uint8_t* buf);

// As above with frames of ny * nx samples; ref: ny * nx samples row-major.
detector2d_t* detector2d_create(const cf32_t* ref, std::uint64_t ny, std::uint64_t nx,
                                std::uint64_t dwell, std::uint64_t noise_lo,
                                std::uint64_t noise_hi, std::int32_t noise_mode, float threshold,
                                std::int32_t nthreads);
void detector2d_destroy(detector2d_t* d);
void detector2d_reset(detector2d_t* d);
std::uint64_t detector2d_push(detector2d_t* d, const cf32_t* x, std::uint64_t len,
                              det_result2d_t* results, std::uint64_t cap,
                              std::uint64_t* consumed = nullptr);
void detector2d_set_threshold(detector2d_t* d, float threshold);
std::uint64_t detector2d_ny(const detector2d_t* d);
std::uint64_t detector2d_nx(const detector2d_t* d);
std::uint64_t detector2d_n(const detector2d_t* d);
std::uint64_t detector2d_dwell(const detector2d_t* d);
std::uint64_t detector2d_count(const detector2d_t* d);
std::uint64_t detector2d_ring_cap(const detector2d_t* d);
std::uint64_t detector2d_noise_lo(const detector2d_t* d);
std::uint64_t detector2d_noise_hi(const detector2d_t* d);
std::int32_t detector2d_noise_mode(const detector2d_t* d);
float detector2d_threshold(const detector2d_t* d);
const cf32_t* detector2d_ref(const detector2d_t* d);
const cf32_t* detector2d_last_map(const detector2d_t* d);
cf32_t* detector2d_map(detector2d_t* d);
void detector2d_use_map(detector2d_t* d, cf32_t* buf);
bool detector2d_map_borrowed(const detector2d_t* d);
std::uint64_t detector2d_last_row(const detector2d_t* d);
std::uint64_t detector2d_last_col(const detector2d_t* d);
float detector2d_last_peak(const detector2d_t* d);
float detector2d_last_noise(const detector2d_t* d);
float detector2d_last_stat(const detector2d_t* d);
std::uint64_t detector2d_state_size(const detector2d_t* d);
void detector2d_get_state(const detector2d_t* d, std::uint8_t* buf);
int detector2d_set_state(detector2d_t* d, const std::uint8_t* buf);
