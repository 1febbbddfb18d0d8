// Timing shared by the native benchmark baselines.
#pragma once

#include <chrono>

namespace kvbench {

// Seconds per call of f: batches grow until one takes 50 ms, then the best of
// five batches of that size.
template <class F>
double seconds_per_call(F&& f) {
  using clock = std::chrono::steady_clock;
  long reps = 1;
  for (;;) {
    auto t0 = clock::now();
    for (long i = 0; i < reps; ++i) f();
    double s = std::chrono::duration<double>(clock::now() - t0).count();
    if (s > 0.05) {
      double best = s / reps;
      for (int r = 0; r < 4; ++r) {
        t0 = clock::now();
        for (long i = 0; i < reps; ++i) f();
        double t = std::chrono::duration<double>(clock::now() - t0).count() / reps;
        if (t < best) best = t;
      }
      return best;
    }
    reps *= 2;
  }
}

}  // namespace kvbench
