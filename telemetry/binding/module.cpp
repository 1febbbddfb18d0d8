/*
 * Registers the telemetry extension module, with the docstring below as its help and a single type
 * slot.
 */
#include "telemetry/binding/telemetry_types.h"

namespace {

PyModuleDef telemetry_module = kv::module_def(
    "telemetry",
    "Telemetry: a probe table and record ring that control loops report into\n"
    "(agc.AGC.set_telemetry) and Python reads back without slowing them down.\n\n"
    "Examples\n"
    "--------\n"
    ">>> from korvana import telemetry\n"
    ">>> telemetry.Telemetry(capacity=256).capacity\n"
    "256\n");

}  // namespace

PyMODINIT_FUNC PyInit_telemetry() {
  return kv::module_init(&telemetry_module, {telemetry_type_slot()});
}
