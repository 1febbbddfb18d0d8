// The types and functions of the filter module, defined one family per file.
#pragma once

#include "common/binding/protocol.h"

kv::TypeSlot fir_type_slot();
kv::TypeSlot boxcar_type_slot();

// design_lowpass(fpass=0.4, fstop=0.6, atten_db=60.0)
extern const char design_lowpass_doc[];
PyObject* design_lowpass(PyObject* self, PyObject* args, PyObject* kw);
