// Level and SNR conversions, the noise deviation of a source, and the shared noise
// floor of segments that sum several sources.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <memory>

#include "corvel/core/levels.h"
#include "corvel/core/scene.h"

namespace {

// One conversion case: the SNR and its mode, the source type, sps, code_len, fs and symbol_rate,
// and the expected per-sample SNR in dB.
struct SnrCase {
  const char* what;
  double snr;
  std::int32_t mode, type, sps;
  std::uint64_t code_len;
  double fs, symbol_rate, expect;
};

TEST(SnrToFsDb, Cases) {
  const double l8 = 10.0 * std::log10(8.0);
  // Auto means Es/N0 for bpsk and qpsk but per-sample for pn and tone. Per-symbol modes subtract
  // 10 log10 of samples per symbol: sps for plain sources, sps x code_len for a DSSS burst (22
  // here, for every mode), and fs / symbol_rate for continuous DSSS (100, so -20 dB). Qpsk Eb/N0
  // first adds 10 log10 2 for its two bits. An sps of 0 or below counts as 1, and an unknown mode
  // acts as auto.
  const SnrCase cases[] = {
      {"bpsk auto is esno", 10, SNR_MODE_AUTO, SRC_BPSK, 8, 0, 1, 0, 10 - l8},
      {"bpsk fs", 10, SNR_MODE_FS, SRC_BPSK, 8, 0, 1, 0, 10},
      {"pn auto is fs", 10, SNR_MODE_AUTO, SRC_PN, 8, 0, 1, 0, 10},
      {"tone auto is fs", 7, SNR_MODE_AUTO, SRC_TONE, 8, 0, 1, 0, 7},
      {"qpsk ebno", 10, SNR_MODE_EBNO, SRC_QPSK, 8, 0, 1, 0, 10 + 10 * std::log10(2.0) - l8},
      {"qpsk auto is esno", 10, SNR_MODE_AUTO, SRC_QPSK, 8, 0, 1, 0, 10 - l8},
      {"bits ebno counts one bit", 10, SNR_MODE_EBNO, SRC_BITS, 4, 0, 1, 0, 10 - 10 * std::log10(4.0)},
      {"pn esno", 3, SNR_MODE_ESNO, SRC_PN, 16, 0, 1, 0, 3 - 10 * std::log10(16.0)},
      {"dsss burst esno", 10, SNR_MODE_ESNO, SRC_DSSS, 2, 11, 1, 0, 10 - 10 * std::log10(22.0)},
      {"dsss burst ebno", 10, SNR_MODE_EBNO, SRC_DSSS, 2, 11, 1, 0, 10 - 10 * std::log10(22.0)},
      {"dsss burst auto", 10, SNR_MODE_AUTO, SRC_DSSS, 2, 11, 1, 0, 10 - 10 * std::log10(22.0)},
      {"dsss without code", 10, SNR_MODE_ESNO, SRC_DSSS, 4, 0, 1, 0, 10 - 10 * std::log10(4.0)},
      {"dsss continuous", 10, SNR_MODE_ESNO, SRC_DSSS, 10, 7, 100000, 1000, 10 - 20},
      {"dsss continuous fs", 10, SNR_MODE_FS, SRC_DSSS, 10, 7, 100000, 1000, 10},
      {"sps 0 counts as 1", 10, SNR_MODE_ESNO, SRC_BPSK, 0, 0, 1, 0, 10},
      {"negative sps counts as 1", 10, SNR_MODE_ESNO, SRC_BPSK, -4, 0, 1, 0, 10},
      {"unknown mode is auto", 10, 9, SRC_BPSK, 8, 0, 1, 0, 10 - l8},
  };
  for (const auto& c : cases)
    EXPECT_NEAR(snr_to_fs_db(c.snr, c.mode, c.type, c.sps, c.code_len, c.fs, c.symbol_rate),
                c.expect, 1e-12)
        << c.what;
  // Worked values: 10 - 9.031 = 0.969 dB for bpsk, and 10 + 3.010 - 9.031 = 3.979 dB for qpsk
  // Eb/N0.
  EXPECT_NEAR(snr_to_fs_db(10, SNR_MODE_AUTO, SRC_BPSK, 8, 0, 1, 0), 0.969, 5e-4);
  EXPECT_NEAR(snr_to_fs_db(10, SNR_MODE_EBNO, SRC_QPSK, 8, 0, 1, 0), 3.979, 5e-4);
}

TEST(Levels, GainsAndNoiseDeviation) {
  // level_gain is the amplitude gain 10^(dB/20): 20 dB gives 10, and -6 dB gives 10^-0.3.
  EXPECT_EQ(level_gain(0.0), 1.0f);
  EXPECT_EQ(level_gain(20.0), 10.0f);
  EXPECT_EQ(level_gain(-6.0), static_cast<float>(std::pow(10.0, -0.3)));
  EXPECT_EQ(noise_sigma(0.0), NOISE_UNIT_SIGMA);
  EXPECT_EQ(NOISE_UNIT_SIGMA, static_cast<float>(1.0 / std::sqrt(2.0)));
  // Per-component variance 0.5 10^(-S/10): total noise power S dB below unit power.
  for (double s : {-10.0, 0.969, 10.0, 37.5}) {
    // For S = 10 the variance per component is 0.05, so 2 var = 0.1, which is -10 dB.
    const double var = double(noise_sigma(s)) * noise_sigma(s);
    EXPECT_NEAR(10.0 * std::log10(2.0 * var), -s, 1e-5) << s;
  }
}

struct SceneDel {
  void operator()(scene_t* s) const { scene_free(s); }
};
using ScenePtr = std::unique_ptr<scene_t, SceneDel>;

// Null when scene_parse refuses the JSON.
ScenePtr parse(const char* json) { return ScenePtr(scene_parse(json, nullptr)); }

TEST(SharedNoiseFloor, FirstNoisySourceSetsTheFloorAndANoiseSourceIsAppended) {
  // The bpsk source is the first noisy one, so its level and converted SNR set the floor. The
  // tone's snr 100 counts as noise-free.
  auto s = parse(R"({"segments": [{"fs": 1000, "num_samples": 100, "sum": [
      {"type": "bpsk", "level": -3, "snr": 10, "sps": 8, "seed": 5},
      {"type": "tone", "level": 0, "snr": 100, "freq": 10}]}]})");
  ASSERT_TRUE(s);
  const scene_segment_t& seg = s->segments[0];
  ASSERT_EQ(seg.n_sources, 3u);
  // Floor = level - per-sample SNR = -3 - 0.969 = -3.969 dB.
  const double g = -3.0 - (10.0 - 10.0 * std::log10(8.0));
  EXPECT_NEAR(g, -3.969, 5e-4);
  // Every source loses its own noise (snr 100) and keeps its level.
  EXPECT_EQ(seg.sources[0].snr, 100.0);
  EXPECT_EQ(seg.sources[0].level, -3.0);
  EXPECT_EQ(seg.sources[1].snr, 100.0);
  EXPECT_EQ(seg.sources[1].level, 0.0);
  const scene_source_t& n = seg.sources[2];
  EXPECT_EQ(n.type, SRC_NOISE);
  // The appended noise source takes the seed of the noisy source that set the floor.
  EXPECT_EQ(n.seed, 5);
  EXPECT_NEAR(n.level, g, 1e-12);
  // Every other field of the appended source is zero.
  EXPECT_EQ(n.snr, 0.0);
  EXPECT_EQ(n.sps, 0);
  EXPECT_EQ(n.freq, 0.0);
  EXPECT_EQ(n.frame, nullptr);
}

TEST(SharedNoiseFloor, OtherNoisySourcesBecomeLevelsAboveTheFloor) {
  // The qpsk is the first noisy source. Its per-sample SNR is 12 + 3.010 - 6.021 = 8.990, so the
  // floor is 2 - 8.990 = -6.990 dB.
  auto s = parse(R"({"segments": [{"fs": 1000, "num_samples": 100, "sum": [
      {"type": "tone", "level": 0, "snr": 100},
      {"type": "qpsk", "level": 2, "snr": 12, "snr_mode": "ebno", "sps": 4, "seed": 9},
      {"type": "bpsk", "level": 0, "snr": 6, "snr_mode": "esno", "sps": 8}]}]})");
  ASSERT_TRUE(s);
  const scene_segment_t& seg = s->segments[0];
  ASSERT_EQ(seg.n_sources, 4u);
  const double g = 2.0 - (12.0 + 10.0 * std::log10(2.0) - 10.0 * std::log10(4.0));
  EXPECT_EQ(seg.sources[1].level, 2.0);
  // The bpsk level becomes 6 - 6.990 = -0.990 dB: it ends up its raw SNR above the floor.
  EXPECT_NEAR(seg.sources[2].level, 6.0 + g, 1e-12);  // its raw SNR, whatever its mode
  EXPECT_EQ(seg.sources[2].snr, 100.0);
  EXPECT_EQ(seg.sources[3].seed, 9);
  EXPECT_NEAR(seg.sources[3].level, g, 1e-12);
}

TEST(SharedNoiseFloor, ANoiseSourceSetsTheFloorAndNothingIsAppended) {
  // A noise source already present sets the floor at its own level.
  auto s = parse(R"({"segments": [{"fs": 1000, "num_samples": 100, "sum": [
      {"type": "bpsk", "level": 0, "snr": 8, "sps": 8},
      {"type": "noise", "level": -20, "seed": 3}]}]})");
  ASSERT_TRUE(s);
  const scene_segment_t& seg = s->segments[0];
  ASSERT_EQ(seg.n_sources, 2u);
  EXPECT_EQ(seg.sources[0].snr, 100.0);
  // The bpsk keeps its raw SNR above the floor: -20 + 8 = -12 dB.
  EXPECT_EQ(seg.sources[0].level, -12.0);
  EXPECT_EQ(seg.sources[1].level, -20.0);
}

TEST(SharedNoiseFloor, SegmentsLeftAlone) {
  // One noisy source: its own noise stays.
  auto one = parse(R"({"segments": [{"type": "bpsk", "snr": 10, "level": -3, "num_samples": 8}]})");
  ASSERT_TRUE(one);
  EXPECT_EQ(one->segments[0].n_sources, 1u);
  EXPECT_EQ(one->segments[0].sources[0].snr, 10.0);
  // Several sources, none noisy.
  auto quiet = parse(R"({"segments": [{"num_samples": 8, "sum": [
      {"type": "tone", "level": -3}, {"type": "tone", "level": 4, "freq": 0.1}]}]})");
  ASSERT_TRUE(quiet);
  EXPECT_EQ(quiet->segments[0].n_sources, 2u);
  EXPECT_EQ(quiet->segments[0].sources[1].level, 4.0);
}

// A noisy source other than the one setting the floor must sit at level 0; otherwise the whole
// parse fails.
TEST(SharedNoiseFloor, ASecondNoisySourceAwayFromLevelZeroFails) {
  EXPECT_FALSE(parse(R"({"segments": [{"num_samples": 8, "sum": [
      {"type": "bpsk", "snr": 10}, {"type": "tone", "snr": 20, "level": -1}]}]})"));
  EXPECT_FALSE(parse(R"({"segments": [{"num_samples": 8, "sum": [
      {"type": "noise", "level": -10}, {"type": "tone", "snr": 20, "level": 3}]}]})"));
  // A NaN level cannot be written in JSON; built directly, it fails too and the
  // segment is left as it was.
  scene_source_t src[2];
  source_defaults(&src[0]);
  source_defaults(&src[1]);
  src[0].snr = 10;
  src[1].snr = 20;
  src[1].level = NAN;
  // Value-initialised, so every other segment and scene field is zero.
  scene_segment_t seg{};
  seg.sources = src;
  seg.n_sources = 2;
  seg.fs = 1;
  scene_t scene{};
  scene.segments = &seg;
  scene.n_segments = 1;
  // The NaN level fails, and both snr values are unchanged afterwards: nothing is written before
  // the failure.
  EXPECT_EQ(scene_normalise_noise(&scene), -1);
  EXPECT_EQ(src[0].snr, 10.0);
  EXPECT_EQ(src[1].snr, 20.0);
  EXPECT_EQ(scene_normalise_noise(nullptr), -1);
}

}  // namespace
