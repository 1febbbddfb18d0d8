// Timing shared by the native benchmark baselines.
#pragma once

#include <chrono>
#include <ctime>

namespace kvbench {

// Seconds of the calling thread's CPU time: steady on a machine other jobs load,
// for work that runs on the calling thread alone.
struct thread_cpu_clock {
  using duration = std::chrono::nanoseconds;
  using rep = duration::rep;
  using period = duration::period;
  using time_point = std::chrono::time_point<thread_cpu_clock>;
  static constexpr bool is_steady = true;
  static time_point now() noexcept {
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return time_point(duration(static_cast<rep>(t.tv_sec) * 1000000000 + t.tv_nsec));
  }
};

// Seconds per call of f: batches grow until one takes 50 ms, then the best of
// five batches of that size.
template <class Clock = std::chrono::steady_clock, class F>
double seconds_per_call(F&& f) {
  using clock = Clock;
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
