// The types and functions of the scrivex module, defined one family per file.
#pragma once

#include "common/binding/protocol.h"

kv::TypeSlot writer_type_slot();
extern PyMethodDef scrivex_functions[];
