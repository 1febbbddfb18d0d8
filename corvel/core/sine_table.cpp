#include "corvel/core/sine_table.h"

#include <cmath>
#include <cstring>

namespace {

struct SineTable {
  alignas(64) float v[SINE_TABLE_SIZE];
  SineTable() {
    const float step = 9.58738e-5f;
    for (std::uint32_t k = 0; k < SINE_TABLE_SIZE; ++k) v[k] = std::sin(static_cast<float>(k) * step);
  }
};

}  // namespace

const float* sine_table() {
  // A function-local static is initialised exactly once; threads that arrive while
  // the first one fills it wait for it to finish.
  static const SineTable table;
  return table.v;
}
