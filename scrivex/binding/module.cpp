/*
 * Builds the scrivex module from its function table, with the Writer type added on first import.
 */
#include "scrivex/binding/scrivex_types.h"

namespace {

PyModuleDef scrivex_module = kv::module_def("scrivex", "Scrivex module.", scrivex_functions);

}  // namespace

PyMODINIT_FUNC PyInit_scrivex() { return kv::module_init(&scrivex_module, {writer_type_slot()}); }
