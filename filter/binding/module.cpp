/*
 * Builds the Python module "filter". Its function table holds design_lowpass, and PyInit_filter
 * hands kv::module_init the FIR and MovingAverage type slots.
 */
#include "filter/binding/filter_types.h"

namespace {

PyMethodDef filter_functions[] = {
    {"design_lowpass", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&design_lowpass)),
     METH_VARARGS | METH_KEYWORDS, design_lowpass_doc},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef filter_module = kv::module_def(
    "filter",
    "Filters: a streaming FIR filter with complex or real taps, an O(1) moving\n"
    "average and a Kaiser-windowed-sinc lowpass designer.\n\n"
    "Examples\n"
    "--------\n"
    ">>> from korvana import filter\n"
    ">>> filter.FIR(filter.design_lowpass()).num_taps\n"
    "39\n",
    filter_functions);

}  // namespace

// The name must be PyInit_ followed by the module name "filter" for the import to find it.
PyMODINIT_FUNC PyInit_filter() {
  return kv::module_init(&filter_module, {
                                             fir_type_slot(),
                                             boxcar_type_slot(),
                                         });
}
