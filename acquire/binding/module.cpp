/*
 * Defines the acquire Python module, whose only type is CarrierAcquisition.
 */
#include "acquire/binding/types.h"
#include "spectral/core/fft.h"

namespace {

PyModuleDef acquire_module = kv::module_def(
    "acquire",
    "Carrier acquisition: a cold-start search for a carrier's residual frequency offset\n"
    "in an averaged spectrum.\n\n"
    "Examples\n"
    "--------\n"
    ">>> from korvana import acquire\n"
    ">>> acquire.CarrierAcquisition(sample_rate_hz=8000.0, symbol_rate_hz=1000.0).nfft\n"
    "512\n");

}  // namespace

PyMODINIT_FUNC PyInit_acquire() {
  // The FFT library is set up before the type is registered.
  fft_library_init();
  return kv::module_init(&acquire_module, {carrier_acq_type_slot()});
}
