/*
 * Builds the accumulator extension module: one module definition with its name and docstring,
 * which PyInit_accumulator passes to kv::module_init with the AccF32, AccCf64 and AccTrace type
 * slots.
 */
#include "accumulator/binding/accumulator_types.h"

namespace {

PyModuleDef accumulator_module = kv::module_def(
    "accumulator",
    "Accumulators: scalar running sums and the per-bin trace accumulator.\n\n"
    "Examples\n"
    "--------\n"
    ">>> from korvana import accumulator\n"
    ">>> acc = accumulator.AccF32()\n"
    ">>> acc.steps([1, 2, 3])\n"
    ">>> acc.get()\n"
    "6.0\n"
    ">>> accumulator.AccTrace(n=4).n\n"
    "4\n");

}  // namespace

// Python's import finds this function only because its name is PyInit_ followed by the module
// name.
PyMODINIT_FUNC PyInit_accumulator() {
  return kv::module_init(&accumulator_module, {
                                                  acc_f32_type_slot(),
                                                  acc_cf64_type_slot(),
                                                  acc_trace_type_slot(),
                                              });
}
