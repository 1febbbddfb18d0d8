/*
 * Defines the agc extension module from its docstring and agc_functions, and registers the AGC
 * type through agc_type_slot when the module is initialised.
 */
#include "agc/binding/agc_types.h"

namespace {

PyModuleDef agc_module = kv::module_def(
    "agc",
    "Automatic gain control: a log-domain feedback loop for complex64 samples, its\n"
    "settling-time design query, and loop telemetry into a telemetry.Telemetry ring.\n\n"
    "Examples\n"
    "--------\n"
    ">>> from korvana import agc\n"
    ">>> agc.AGC().decim\n"
    "8\n",
    agc_functions);

}  // namespace

PyMODINIT_FUNC PyInit_agc() { return kv::module_init(&agc_module, {agc_type_slot()}); }
