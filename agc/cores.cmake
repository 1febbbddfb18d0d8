# The AGC core. Every module directory that carries it includes this file; the
# guard defines the target once, wherever it is first needed.
include_guard(GLOBAL)

include(${CMAKE_CURRENT_LIST_DIR}/../zr_tlm/cores.cmake)
korvana_core(korvana_agc_core ${CMAKE_CURRENT_LIST_DIR}/core/agc.cpp)
target_link_libraries(korvana_agc_core PUBLIC korvana_state korvana_zr_tlm_core)
