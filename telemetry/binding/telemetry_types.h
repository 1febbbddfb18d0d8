// The types of the telemetry module, defined one family per file.
#pragma once

#include "common/binding/protocol.h"

kv::TypeSlot telemetry_type_slot();
