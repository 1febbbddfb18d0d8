/*
 * Adds a named probe with a decimation to a fixed probe table whose count lives in shared memory,
 * and returns the probe's index; it returns -4 for a null context or name, a zero decimation, a
 * name with no terminator within ZR_TLM_NAME_BYTES, or a full table.
 */
#include "zr_tlm/zr_tlm_core.h"

#include <cstring>

int zr_tlm_probe_register(zr_tlm_t* ctx, const char* name, std::uint32_t decim) {
  if (!ctx || !name || decim == 0) return -4;
  const std::size_t len = strnlen(name, ZR_TLM_NAME_BYTES);
  if (len >= ZR_TLM_NAME_BYTES) return -4;
  // The count lives in shared memory; never trust it past the table.
  const std::uint32_t count =
      ctx->probe_count < ZR_TLM_MAX_PROBES ? ctx->probe_count : ZR_TLM_MAX_PROBES;
  for (std::uint32_t i = 0; i < count; ++i) {
    zr_tlm_probe_t& p = ctx->probes[i];
    if (strncmp(p.name, name, ZR_TLM_NAME_BYTES) == 0) {
      // A name already in the table keeps its emitted count; only its decimation and counter
      // restart.
      p.decim = decim;
      p.counter = decim - 1;
      return static_cast<int>(i);
    }
  }
  if (count >= ZR_TLM_MAX_PROBES) return -4;
  zr_tlm_probe_t& p = ctx->probes[count];
  std::memset(p.name, 0, sizeof p.name);
  std::memcpy(p.name, name, len);
  p.decim = decim;
  p.counter = decim - 1;
  p.emitted = 0;
  ctx->probe_count = count + 1;
  return static_cast<int>(count);
}
