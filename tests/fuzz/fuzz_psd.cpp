// libFuzzer target: PSD estimator state blobs, then accumulating, reading and measuring.
#include <cmath>
#include <limits>

#include "spectral/core/psd_core.h"
#include "tests/fuzz/fuzz_common.h"

namespace {

// Smoothing values include 0 and a NaN, picked by a construction byte mod 4.
constexpr double kAlphas[] = {0.25, 1.0, 0.0, std::numeric_limits<double>::quiet_NaN()};

struct Ops {
  psd_t* p;
  std::uint32_t seed;
  std::size_t size() { return psd_state_size(p); }
  void get(std::uint8_t* b) { psd_get_state(p, b); }
  int set(const std::uint8_t* b) { return psd_set_state(p, b); }
  void exercise() {
    const std::uint64_t n = psd_n(p), nfft = psd_nfft(p), half = psd_power_onesided_max_out(p);
    const double fs = psd_fs(p);
    // 2n complex samples make exactly two frames and n real samples one, as the checks below
    // require.
    std::vector<cf32_t> x(2 * n);
    std::vector<float> xr(n), out(nfft);
    for (cf32_t& v : x) v = {kvfuzz::noise(seed), kvfuzz::noise(seed)};
    for (float& v : xr) v = kvfuzz::noise(seed);
    if (psd_accumulate(p, x.data(), x.size()) != 2) kvfuzz::fail("two frames not folded");
    if (psd_accumulate_real(p, xr.data(), xr.size()) != 1) kvfuzz::fail("real frame not folded");
    // Each read is given exactly its full size and must fill all of it.
    if (psd_db(p, out.data(), nfft) != nfft) kvfuzz::fail("psd_db short");
    if (psd_dbhz(p, out.data(), nfft) != nfft) kvfuzz::fail("psd_dbhz short");
    if (psd_power_twosided(p, out.data(), nfft) != nfft) kvfuzz::fail("twosided short");
    if (psd_power_onesided(p, out.data(), half) != half) kvfuzz::fail("onesided short");
    // One short of the one-sided maximum; only the call itself is exercised, its result unchecked.
    psd_power_onesided(p, out.data(), half - 1);
    // Bands inside, across, outside and reversed, and a trailing odd value.
    const double bands[] = {-fs / 8, fs / 8, fs / 4, -fs / 4, 0.0,  0.0,
                            fs,      2 * fs, -fs,    fs / 3,  fs / 5};
    // Eleven values give five pairs (nb / 2 = 5); the eleventh has no partner.
    const std::uint64_t nb = sizeof bands / sizeof bands[0];
    float bp[8];
    // A cap of 8 covers all five bands, so exactly five powers must come back.
    if (psd_band_power(p, bands, nb, bp, 8) != nb / 2) kvfuzz::fail("band_power short");
    // A cap of 2 is below the five bands; the result is not checked.
    psd_band_power(p, bands, nb, bp, 2);
    psd_total_band_power(p, bands, nb);
    // Fractions from 0 to 1 inclusive, both ends included.
    for (double f : {0.0, 0.5, 0.99, 1.0}) psd_occupied_bw(p, f);
    psd_noise_floor(p);
    psd_snr(p, -fs / 10, fs / 10);
    // A band from fs to 2 fs, entirely past the sample rate.
    psd_snr(p, fs, 2 * fs);
    psd_sfdr(p, -120.0f);
    psd_sfdr(p, 0.0f);
    // State is read after the calls; the blob is not checked.
    std::vector<std::uint8_t> blob(size());
    get(blob.data());
  }
};

psd_t* make(kvfuzz::Input& in) {
  // Frames of 3 to 64 samples: a two-point Hann window sums to zero and is refused.
  const std::uint64_t n = 3 + in.u8() % 62;
  // Window 0 to 2, pad 1 to 3, mode 0 to 3, bits 0 to 24.
  const std::uint32_t window = in.u8() % 3;
  const std::uint64_t pad = 1 + in.u8() % 3;
  const std::uint32_t mode = in.u8() % 4;
  const std::uint64_t bits = in.u8() % 25;
  const double alpha = kAlphas[in.u8() % (sizeof kAlphas / sizeof kAlphas[0])];
  // fs is fixed at 1000, so a band edge of fs / 8 in exercise() is 125.
  return psd_create(n, 1000.0, window, 6.0f, pad, 1.0, bits, mode, alpha);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return kvfuzz::test_one_input<Ops, make, psd_destroy>(data, size, 11);
}

void kv_fuzz_seeds(kvfuzz::SeedWriter& w) {
  // {61, ...} gives 64-sample frames and {0, ...} the minimum of 3.
  const std::vector<std::vector<std::uint8_t>> params = {
      {61, 0, 0, 0, 0, 0}, {61, 1, 1, 1, 0, 0}, {13, 2, 0, 2, 12, 0}, {0, 0, 2, 3, 0, 0},
      {29, 1, 0, 1, 0, 1}};
  kvfuzz::write_seeds<Ops, make, psd_destroy>(w, params, {0, 1, 3});
}
