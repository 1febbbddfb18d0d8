# Spectral cores carried by other modules. Every module directory that carries one
# of them includes this file; the guard defines each target once, wherever it is
# first needed.
include_guard(GLOBAL)

korvana_core(korvana_window_core ${CMAKE_CURRENT_LIST_DIR}/core/window.cpp)
