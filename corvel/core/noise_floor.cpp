// The shared noise floor of multi-source segments.
#include "corvel/core/scene.h"

int scene_normalise_noise(scene_t*) { return 0; }
