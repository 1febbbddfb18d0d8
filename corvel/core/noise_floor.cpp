// The shared noise floor of multi-source segments: one noise source at a common
// floor replaces the own noise of every noisy source of a segment, so summed
// sources share one noise stream whose level the first noisy source sets.
#include "corvel/core/levels.h"
#include "corvel/core/scene.h"

namespace {

// Floor and designated source of a segment; false when it needs no change.
struct Floor {
  double g = 0.0;
  const scene_source_t* designated = nullptr;
};

bool find_floor(const scene_segment_t& seg, Floor* f) {
  for (std::uint64_t i = 0; i < seg.n_sources; ++i)
    if (seg.sources[i].type == SRC_NOISE) {
      f->g = seg.sources[i].level;
      return true;
    }
  for (std::uint64_t i = 0; i < seg.n_sources; ++i) {
    const scene_source_t& s = seg.sources[i];
    if (s.snr < SNR_NOISELESS) {
      f->g = s.level - snr_to_fs_db(s.snr, s.snr_mode, s.type, s.sps, s.data_code.len, seg.fs,
                                    s.symbol_rate);
      f->designated = &s;
      return true;
    }
  }
  return false;
}

}  // namespace

int scene_normalise_noise(scene_t* scene) {
  if (scene == nullptr) return -1;
  for (std::uint64_t h = 0; h < scene->n_segments; ++h) {
    scene_segment_t& seg = scene->segments[h];
    if (seg.n_sources < 2) continue;
    Floor f;
    if (!find_floor(seg, &f)) continue;
    // Check before changing anything: every noisy source but the designated one
    // must sit at level 0, since its level becomes its SNR above the floor.
    for (std::uint64_t i = 0; i < seg.n_sources; ++i) {
      const scene_source_t& s = seg.sources[i];
      if (s.type != SRC_NOISE && s.snr < SNR_NOISELESS && &s != f.designated && !(s.level == 0.0))
        return -1;
    }
    scene_source_t noise{};
    if (f.designated != nullptr) {
      noise.type = SRC_NOISE;
      noise.seed = f.designated->seed;
      noise.level = f.g;
    }
    for (std::uint64_t i = 0; i < seg.n_sources; ++i) {
      scene_source_t& s = seg.sources[i];
      if (s.type == SRC_NOISE || !(s.snr < SNR_NOISELESS)) continue;
      if (&s != f.designated) s.level = s.snr + f.g;
      s.snr = SNR_NOISELESS;
    }
    if (f.designated != nullptr && scene_segment_append_source(&seg, &noise) != 0) return -1;
  }
  return 0;
}
