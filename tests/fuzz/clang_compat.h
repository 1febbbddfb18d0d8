// Forced into the cores of the fuzz build: GCC vector builtins clang lacks,
// written out with the same meaning.
#pragma once

#if defined(__clang__)
// __builtin_shuffle(a, mask): element i is a[mask[i] mod lanes].
template <class V, class M>
__attribute__((always_inline)) inline V kv_fuzz_shuffle(const V& a, const M& mask) {
  constexpr int lanes = sizeof(V) / sizeof(a[0]);
  V r;
  for (int i = 0; i < lanes; ++i) r[i] = a[mask[i] & (lanes - 1)];
  return r;
}
#define __builtin_shuffle kv_fuzz_shuffle
#endif
