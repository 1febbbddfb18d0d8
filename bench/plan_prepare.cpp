// Native timing of a waveform plan's preparation against the number of worker
// threads (Python always prepares with one worker per processor).
// Usage: bench_plan_prepare SCENE_FILE WORKERS [WORKERS ...]
// prints "workers seconds" per worker count: the best preparation time of the scene.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "bench/timing.h"

#include "corvel/core/plan.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s SCENE_FILE WORKERS [WORKERS ...]\n", argv[0]);
    return 2;
  }
  std::ifstream f(argv[1]);
  std::stringstream ss;
  ss << f.rdbuf();
  const std::string scene = ss.str();
  for (int a = 2; a < argc; ++a) {
    corvel_prepare_opts_t o{};
    o.workers = static_cast<std::uint32_t>(std::strtoul(argv[a], nullptr, 10));
    bool ok = true;
    const double s = kvbench::seconds_per_call([&] {
      corvel_plan_t* p = corvel_prepare_ex(scene.c_str(), &o);
      ok = ok && p != nullptr;
      corvel_free(p);
    });
    if (!ok) {
      std::fprintf(stderr, "the scene cannot be prepared\n");
      return 1;
    }
    std::printf("%u %.6f\n", o.workers, s);
  }
  return 0;
}
