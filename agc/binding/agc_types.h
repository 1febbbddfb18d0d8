// The types and functions of the agc module, defined one family per file.
#pragma once

#include "common/binding/protocol.h"

kv::TypeSlot agc_type_slot();
extern PyMethodDef agc_functions[];
