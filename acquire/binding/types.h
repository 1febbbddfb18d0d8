// The types of the acquire module.
#pragma once

#include "common/binding/protocol.h"

kv::TypeSlot carrier_acq_type_slot();
