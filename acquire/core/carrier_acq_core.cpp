/*
 * Implements the acquisition record declared in the header. Creation validates the parameters,
 * sizes the blocks and the spectrum, builds the template, the ratio sums and the dwell target, and
 * makes every buffer. steps cuts the input into n_fft-sample blocks through a carry buffer and
 * hands each block to process_block. process_block folds the block into the owned PSD estimator;
 * when the mode calls for a test, it correlates the two-sided spectrum with the template through
 * the owned detector and refines the peak. ready and the block limit stop all input until reset.
 * The state blob nests both owned components' blobs inside its own.
 */
#include "acquire/core/carrier_acq_core.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <numbers>
#include <vector>

#include "acquire/core/det_stats.h"
#include "common/core/aligned.h"
#include "common/core/guard.h"
#include "common/core/owned.h"
#include "common/core/state_header.h"
#include "spectral/core/detector_core.h"
#include "spectral/core/psd_core.h"

namespace {

// Tag and version checked by kv::state_check_header; any other pair is refused.
constexpr char kTag[] = "CAQR";
constexpr std::uint16_t kVersion = 1;
// Fixed part of the blob: 16 header bytes; then nfft, dwell_target, max_n_blocks and n_blocks at
// offsets 16 to 40; ready plus 7 zero bytes at 48; residual_hz at 56; carry_len at 64.
constexpr std::size_t kFixedBytes = 72;
// Look-count search range of the non-sequential dwell design.
constexpr std::int32_t kMaxLooks = 100000;
// Scale of the single-look threshold in the ratio threshold: the peak-over-median
// statistic of a correlated spectrum spreads far wider than one Rayleigh look.
constexpr double kRatioScale = 7.9;
// Blocks shorter than this are not a spectrum; such resolutions give 2.
constexpr std::uint64_t kMinBlock = 3;
// Largest spectrum allowed, 2^27 bins; create refuses any n_fft * zero_pad above it.
constexpr std::uint64_t kMaxSpectrum = std::uint64_t{1} << 27;

}  // namespace

// psd and det are owned and freed with the record; the four AlignedBuf buffers and psd_backup are
// sized once at creation.
struct carrier_acq_t {
  kv::owned<psd_t, psd_destroy> psd;
  kv::owned<detector_t, detector_destroy> det;
  // psd_buf and det_in hold the averaged spectrum for each test (nfft each); carry holds an
  // unfinished block, n_fft long, of which only the first carry_len samples are live.
  kv::AlignedBuf<float> psd_buf;
  kv::AlignedBuf<cf32_t> det_in;
  kv::AlignedBuf<cf32_t> carry;
  // A copy of the PSD estimator's state while a blob is restored, so a detector blob
  // refused after the PSD blob was taken leaves the record as it was.
  std::vector<std::uint8_t> psd_backup;
  std::uint64_t carry_len = 0;
  double sample_rate_hz = 0.0;
  double symbol_rate_hz = 0.0;
  double resolution_hz = 0.0;
  double pfa = 0.0;
  double pd = 0.0;
  double design_snr = 0.0;
  bool sequential = true;
  // True only when a template was passed; the values themselves live in the detector's reference.
  bool template_given = false;
  // Template sum and sum of squares, in double, fixed at creation; the ratio threshold depends
  // only on them, pfa and the block count.
  double tmpl_sum = 0.0;
  double tmpl_sumsq = 0.0;
  bool ready = false;
  double residual_hz = 0.0;
  std::uint64_t n_blocks = 0;
  // Block count of the single non-sequential test.
  std::uint64_t dwell_target = 0;
  std::uint64_t max_n_blocks = 0;
  // n_fft is samples per block; nfft is the spectrum length reported by the PSD estimator.
  std::uint64_t n_fft = 0;
  std::uint64_t nfft = 0;

  std::uint64_t limit() const { return sequential ? max_n_blocks : dwell_target; }
  // Must stay in step with get_state and set_state: fixed bytes, PSD blob, detector blob, then 8
  // bytes (re, im as float32) per carry slot.
  std::uint64_t state_size() const {
    return kFixedBytes + psd_state_size(psd.get()) + detector_state_size(det.get()) + 8 * n_fft;
  }
  void process_block(const cf32_t* block);
};

// The threshold falls as 1/sqrt(k): four blocks halve the excess above 1 that a single block
// gives, for example 3.0 after one block becomes 2.0 after four.
float carrier_acq_ratio_threshold(const carrier_acq_t* acq, std::uint64_t k) {
  const double looks = static_cast<double>(k);
  const double thr = 1.0 + std::sqrt(acq->tmpl_sumsq / looks) *
                               (det_rayleigh_threshold(acq->pfa) * kRatioScale) / acq->tmpl_sum;
  return static_cast<float>(thr);
}

void carrier_acq_t::process_block(const cf32_t* block) {
  psd_accumulate(psd.get(), block, n_fft);
  ++n_blocks;
  // Non-sequential mode folds without testing until the block that reaches dwell_target; steps
  // never delivers more blocks because the limit equals dwell_target.
  if (!sequential && n_blocks != dwell_target) return;
  // Nothing to read when every frame so far held a non-finite sample.
  if (psd_power_twosided(psd.get(), psd_buf.data(), nfft) == 0) return;
  // The detector takes complex input, so the real spectrum goes in with zero imaginary parts.
  for (std::uint64_t j = 0; j < nfft; ++j) det_in[j] = {psd_buf[j], 0.0f};
  // The threshold is set before every test because it depends on the current block count.
  detector_set_threshold(det.get(), carrier_acq_ratio_threshold(this, n_blocks));
  det_result_t res;
  if (detector_push(det.get(), det_in.data(), nfft, &res, 1) == 0) return;
  // Parabola through the peak and its neighbours (circularly) refines the lag.
  const cf32_t* y = detector_map(det.get());
  const std::uint64_t lag = res.lag;
  const float a = y[(lag + nfft - 1) % nfft].re;
  const float b = y[lag].re;
  const float e = y[(lag + 1) % nfft].re;
  // With a, b, e = 1, 3, 2: den = -3 and delta = 0.5 * (1 - 2) / -3 = +0.167, so the peak moves
  // toward the larger neighbour; a den of 0 keeps delta at 0.
  const float den = a - 2.0f * b + e;
  const double delta =
      den == 0.0f ? 0.0
                  : 0.5 * (static_cast<double>(a) - static_cast<double>(e)) / static_cast<double>(den);
  double v = static_cast<double>(lag) + delta;
  // Lags above half the spectrum are negative frequencies.
  if (v > 0.5 * static_cast<double>(nfft)) v -= static_cast<double>(nfft);
  residual_hz = v * sample_rate_hz / static_cast<double>(nfft);
  ready = true;
}

carrier_acq_t* carrier_acq_create(double sample_rate_hz, double symbol_rate_hz,
                                  double resolution_hz, std::uint64_t zero_pad,
                                  std::uint32_t window, float beta, const float* tmpl,
                                  std::uint64_t tmpl_len, double pfa, double pd,
                                  double design_snr, bool sequential,
                                  std::uint64_t max_n_blocks) {
  return kv::guard<carrier_acq_t*>(nullptr, [&]() -> carrier_acq_t* {
    // Written so that NaN fails every test, and infinities fail where they would make
    // the design or the threshold meaningless.
    if (!(design_snr >= 0.0) || std::isnan(design_snr)) return nullptr;
    if (!(pd < 1.0) || !(pd > 0.0)) return nullptr;
    if (!(pfa < 1.0)) return nullptr;
    if (!(sample_rate_hz > 0.0) || !std::isfinite(sample_rate_hz)) return nullptr;
    if (!(symbol_rate_hz > 0.0) || !std::isfinite(symbol_rate_hz)) return nullptr;
    if (zero_pad == 0) return nullptr;
    if (!(pfa > 0.0)) return nullptr;

    // resolution_hz is stored as given, so its getter can report 0 or a negative value; only res
    // takes the default.
    const double res = resolution_hz > 0.0 ? resolution_hz : 0.1 * symbol_rate_hz;
    const double ratio = sample_rate_hz / res;
    // A block length that no buffer could hold (or llround could not represent).
    if (!(ratio < 0x1p40)) return nullptr;
    // Example: 8000 Hz at 100 Hz resolution gives a ratio of 80, so n_fft is 80.
    std::uint64_t n_fft = static_cast<std::uint64_t>(std::llround(ratio));
    // Ratios below 2.5 round to 0, 1 or 2, and all of these become 2 samples per block.
    if (n_fft < kMinBlock) n_fft = 2;
    // Spectra longer than this give state blobs beyond the 32-bit size field; refused
    // before anything that large is allocated.
    if (zero_pad > kMaxSpectrum / n_fft) return nullptr;

    // A null return frees whatever has already been built; release happens only on success.
    auto acq = std::make_unique<carrier_acq_t>();
    acq->sample_rate_hz = sample_rate_hz;
    acq->symbol_rate_hz = symbol_rate_hz;
    acq->resolution_hz = resolution_hz;
    acq->pfa = pfa;
    acq->pd = pd;
    acq->design_snr = design_snr;
    acq->sequential = sequential;
    acq->n_fft = n_fft;
    acq->psd.reset(psd_create(n_fft, sample_rate_hz, window, beta, zero_pad, 1.0, 0, 0, 0.1));
    if (!acq->psd) return nullptr;
    // Template and spectrum buffers are sized from the estimator's own length.
    const std::uint64_t nfft = psd_nfft(acq->psd.get());
    acq->nfft = nfft;

    std::vector<float> t(nfft);
    if (tmpl && tmpl_len != 0) {
      // Any other non-zero template length refuses creation.
      if (tmpl_len != nfft) return nullptr;
      std::memcpy(t.data(), tmpl, nfft * sizeof(float));
      acq->template_given = true;
    } else {
      // sinc^2(pi f / symbol rate) at the bin frequencies: the spectrum of
      // rectangular pulses, peaking at DC (bin nfft/2).
      const double r = sample_rate_hz / (symbol_rate_hz * static_cast<double>(nfft));
      for (std::uint64_t j = 0; j < nfft; ++j) {
        const double x = static_cast<double>(j) - 0.5 * static_cast<double>(nfft);
        double u = 1.0;
        // The centre bin is set to 1 directly, avoiding 0/0.
        if (r * x != 0.0) {
          const double theta = x * (std::numbers::pi * r);
          u = std::sin(theta) / theta;
        }
        t[j] = static_cast<float>(u * u);
      }
    }
    // Sums run over the final float32 values, whether supplied or built.
    double sum = 0.0, sumsq = 0.0;
    for (float v : t) {
      if (!std::isfinite(v)) return nullptr;
      sum += static_cast<double>(v);
      sumsq += static_cast<double>(v) * static_cast<double>(v);
    }
    // A power template with no positive total gives no meaningful ratio threshold.
    if (!(sum > 0.0) || !std::isfinite(sumsq)) return nullptr;
    acq->tmpl_sum = sum;
    acq->tmpl_sumsq = sumsq;

    std::vector<cf32_t> ref(nfft);
    for (std::uint64_t j = 0; j < nfft; ++j) ref[j] = {t[j], 0.0f};
    // The template becomes the detector's reference as real-valued complex samples.
    acq->det.reset(detector_create(ref.data(), nfft, 1, 0, nfft - 1, DET_NOISE_MEDIAN, 0.0f, 1));
    if (!acq->det) return nullptr;

    acq->psd_buf = kv::AlignedBuf<float>(nfft);
    acq->det_in = kv::AlignedBuf<cf32_t>(nfft);
    acq->carry = kv::AlignedBuf<cf32_t>(n_fft);
    // Sized up front so set_state can back up the PSD without allocating.
    acq->psd_backup.resize(psd_state_size(acq->psd.get()));
    // The blob's size field is 32 bits wide.
    if (acq->state_size() > std::numeric_limits<std::uint32_t>::max()) return nullptr;

    // Blocks are far shorter than 2^31 samples here (see kMaxSpectrum).
    const std::int32_t looks = det_n_noncoh(
        design_snr, static_cast<std::int32_t>(n_fft), pd, pfa, kMaxLooks);
    // A non-positive look count falls back to kMaxLooks.
    acq->dwell_target = looks <= 0 ? static_cast<std::uint64_t>(kMaxLooks)
                                   : static_cast<std::uint64_t>(looks);
    // 0 becomes 1, so a sequential search always folds at least one block.
    acq->max_n_blocks = max_n_blocks == 0 ? 1 : max_n_blocks;
    return acq.release();
  });
}

void carrier_acq_destroy(carrier_acq_t* acq) { delete acq; }

// Example with n_fft 80, carry_len 50 and count 100: 30 samples complete the carried block, and
// the remaining 70 become the new carry.
void carrier_acq_steps(carrier_acq_t* acq, const cf32_t* x, std::uint64_t count) {
  const std::uint64_t limit = acq->limit();
  // Input arriving here is dropped, not carried.
  if (acq->ready || acq->n_blocks >= limit) return;
  const std::uint64_t n = acq->n_fft;
  std::uint64_t pos = 0;
  if (acq->carry_len > 0) {
    const std::uint64_t take = std::min(count, n - acq->carry_len);
    if (take > 0)
      std::memcpy(acq->carry.data() + acq->carry_len, x, take * sizeof(cf32_t));
    acq->carry_len += take;
    pos = take;
    // Too little input to finish the carried block; it waits for the next call.
    if (acq->carry_len < n) return;
    acq->process_block(acq->carry.data());
    acq->carry_len = 0;
    if (acq->ready) return;
  }
  // Stopping at the limit or at a detection drops the rest of x and leaves carry_len at 0.
  while (acq->n_blocks < limit && !acq->ready) {
    const std::uint64_t left = count - pos;
    if (left >= n) {
      acq->process_block(x + pos);
      pos += n;
    } else {
      if (left > 0) std::memcpy(acq->carry.data(), x + pos, left * sizeof(cf32_t));
      acq->carry_len = left;
      break;
    }
  }
}

// dwell_target, max_n_blocks and the template are untouched.
void carrier_acq_reset(carrier_acq_t* acq) {
  psd_reset(acq->psd.get());
  detector_reset(acq->det.get());
  acq->carry_len = 0;
  acq->ready = false;
  acq->residual_hz = 0.0;
  acq->n_blocks = 0;
}

bool carrier_acq_ready(const carrier_acq_t* acq) { return acq->ready; }
double carrier_acq_residual_hz(const carrier_acq_t* acq) { return acq->residual_hz; }
std::uint64_t carrier_acq_n_blocks(const carrier_acq_t* acq) { return acq->n_blocks; }
std::uint64_t carrier_acq_dwell_target(const carrier_acq_t* acq) { return acq->dwell_target; }
std::uint64_t carrier_acq_max_n_blocks(const carrier_acq_t* acq) { return acq->max_n_blocks; }
std::uint64_t carrier_acq_n_fft(const carrier_acq_t* acq) { return acq->n_fft; }
std::uint64_t carrier_acq_nfft(const carrier_acq_t* acq) { return acq->nfft; }
std::uint64_t carrier_acq_carry_len(const carrier_acq_t* acq) { return acq->carry_len; }
// Forwarded to the detector, which keeps the lag of its latest test.
std::uint64_t carrier_acq_peak_lag(const carrier_acq_t* acq) {
  return static_cast<std::uint64_t>(detector_last_lag(acq->det.get()));
}
double carrier_acq_tmpl_sum(const carrier_acq_t* acq) { return acq->tmpl_sum; }
double carrier_acq_tmpl_sumsq(const carrier_acq_t* acq) { return acq->tmpl_sumsq; }
double carrier_acq_sample_rate_hz(const carrier_acq_t* acq) { return acq->sample_rate_hz; }
double carrier_acq_symbol_rate_hz(const carrier_acq_t* acq) { return acq->symbol_rate_hz; }
double carrier_acq_resolution_hz(const carrier_acq_t* acq) { return acq->resolution_hz; }
std::uint64_t carrier_acq_zero_pad(const carrier_acq_t* acq) { return psd_pad(acq->psd.get()); }
std::uint32_t carrier_acq_window(const carrier_acq_t* acq) { return psd_window(acq->psd.get()); }
float carrier_acq_beta(const carrier_acq_t* acq) { return psd_beta(acq->psd.get()); }
double carrier_acq_pfa(const carrier_acq_t* acq) { return acq->pfa; }
double carrier_acq_pd(const carrier_acq_t* acq) { return acq->pd; }
double carrier_acq_design_snr(const carrier_acq_t* acq) { return acq->design_snr; }
bool carrier_acq_sequential(const carrier_acq_t* acq) { return acq->sequential; }
bool carrier_acq_template_given(const carrier_acq_t* acq) { return acq->template_given; }

// The detector's reference is the only copy of the template kept; its real parts hold the values.
std::uint64_t carrier_acq_template(const carrier_acq_t* acq, float* out, std::uint64_t cap) {
  const cf32_t* ref = detector_ref(acq->det.get());
  const std::uint64_t k = std::min(cap, acq->nfft);
  for (std::uint64_t j = 0; j < k; ++j) out[j] = ref[j].re;
  return k;
}

std::uint64_t carrier_acq_state_size(const carrier_acq_t* acq) { return acq->state_size(); }

// The total fits the 32-bit header field because creation refuses larger records.
void carrier_acq_get_state(const carrier_acq_t* acq, std::uint8_t* buf) {
  const std::uint64_t total = acq->state_size();
  kv::state_put_header(buf, kTag, kVersion, static_cast<std::uint32_t>(total));
  kv::put_u64(buf + 16, acq->nfft);
  kv::put_u64(buf + 24, acq->dwell_target);
  kv::put_u64(buf + 32, acq->max_n_blocks);
  kv::put_u64(buf + 40, acq->n_blocks);
  buf[48] = acq->ready ? 1 : 0;
  // Padding is zeroed so that equal states give identical blobs.
  std::memset(buf + 49, 0, 7);
  kv::put_f64(buf + 56, acq->residual_hz);
  kv::put_u64(buf + 64, acq->carry_len);
  std::size_t p = kFixedBytes;
  psd_get_state(acq->psd.get(), buf + p);
  p += psd_state_size(acq->psd.get());
  detector_get_state(acq->det.get(), buf + p);
  p += detector_state_size(acq->det.get());
  // All n_fft carry slots are written, live or not, so the blob size never depends on carry_len.
  for (std::uint64_t i = 0; i < acq->n_fft; ++i) {
    kv::put_f32(buf + p + 8 * i, acq->carry[i].re);
    kv::put_f32(buf + p + 8 * i + 4, acq->carry[i].im);
  }
}

int carrier_acq_set_state(carrier_acq_t* acq, const std::uint8_t* buf) {
  const std::uint64_t total = acq->state_size();
  if (!kv::state_check_header(buf, kTag, kVersion, static_cast<std::uint32_t>(total))) return -4;
  // Neither the mode nor the template is in the blob; these three fields and the nested blobs' own
  // checks tie it to a compatible record.
  if (kv::get_u64(buf + 16) != acq->nfft || kv::get_u64(buf + 24) != acq->dwell_target ||
      kv::get_u64(buf + 32) != acq->max_n_blocks)
    return -4;
  const std::uint64_t n_blocks = kv::get_u64(buf + 40);
  const std::uint64_t carry_len = kv::get_u64(buf + 64);
  // A genuine blob never holds more than a block, nor more blocks than the limit of an
  // object built like this one (a blob of the other mode can).
  if (carry_len > acq->n_fft || n_blocks > acq->limit()) return -4;
  std::size_t p = kFixedBytes;
  const std::size_t psd_bytes = psd_state_size(acq->psd.get());
  // The PSD blob is applied before the detector blob is known to be good, so a detector refusal
  // restores the PSD from this backup.
  psd_get_state(acq->psd.get(), acq->psd_backup.data());
  if (psd_set_state(acq->psd.get(), buf + p) != 0) return -4;
  p += psd_bytes;
  if (detector_set_state(acq->det.get(), buf + p) != 0) {
    psd_set_state(acq->psd.get(), acq->psd_backup.data());
    return -4;
  }
  p += detector_state_size(acq->det.get());
  // The scalars and the carry are applied only after both nested blobs are accepted; any non-zero
  // ready byte reads as true.
  for (std::uint64_t i = 0; i < acq->n_fft; ++i)
    acq->carry[i] = {kv::get_f32(buf + p + 8 * i), kv::get_f32(buf + p + 8 * i + 4)};
  acq->n_blocks = n_blocks;
  acq->ready = buf[48] != 0;
  acq->residual_hz = kv::get_f64(buf + 56);
  acq->carry_len = carry_len;
  return 0;
}
