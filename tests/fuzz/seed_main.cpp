// Seed writer: `seed_<core> DIR` writes the target's valid inputs into DIR.
#include <cstdio>

#include "tests/fuzz/fuzz_common.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
    return 2;
  }
  kvfuzz::SeedWriter w(argv[1]);
  kv_fuzz_seeds(w);
  std::printf("%s: %d seeds\n", argv[0], w.count());
  return 0;
}
