/*
 * Builds the spectral extension module. It assembles a function table of the window helpers ending
 * in a null sentinel, and a module definition carrying that table and a docstring. Its init entry
 * prepares the FFT library and then registers the seven spectral types.
 */
#include "spectral/binding/types.h"
#include "spectral/core/fft.h"
#include "spectral/binding/window_funcs.h"

namespace {

PyMethodDef functions[] = {
    KV_WINDOW_FUNCTIONS,
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef spectral_module = kv::module_def(
    "spectral",
    "Spectral analysis: FFT engines, windows and spectrum utilities, correlators and\n"
    "streaming correlation detectors, the PSD estimator and its measurements.\n\n"
    "Examples\n"
    "--------\n"
    ">>> from korvana import spectral\n"
    ">>> spectral.FFT(n=8).n\n"
    "8\n",
    functions);

}  // namespace

PyMODINIT_FUNC PyInit_spectral() {
  // Called before module_init registers any type.
  fft_library_init();
  return kv::module_init(&spectral_module, {fft_type_slot(), fft2d_type_slot(),
                                            corr_type_slot(), corr2d_type_slot(),
                                            detector_type_slot(), detector2d_type_slot(),
                                            psd_type_slot()});
}
