# The telemetry context layout and its producer side, carried by every module
# that writes into or owns a telemetry context.
include_guard(GLOBAL)

korvana_core(korvana_zr_tlm_core ${CMAKE_CURRENT_LIST_DIR}/zr_tlm_core.cpp)
