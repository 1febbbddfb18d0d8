"""korvana: native signal-processing building blocks for Python.

Each submodule is a C++ extension that exchanges NumPy arrays with the caller:

- ``korvana.spectral``: FFT engines, windows, PSD estimator and measurements.
- ``korvana.acquire``: carrier acquisition, a cold-start search for a carrier's offset.
- ``korvana.accumulator``: scalar and per-bin trace accumulators.
- ``korvana.coding``: convolutional code, Viterbi decoder, Reed-Solomon, interleaver.
- ``korvana.filter``: FIR filter, moving average, Kaiser lowpass design.
- ``korvana.agc``: automatic gain control loop and its settling-time query.
- ``korvana.telemetry``: probe table and record ring that loops report into.
- ``korvana.scrivex``: capture writer (raw, CSV, BLUE, SigMF) with sample conversion.

Import the submodule you need::

    >>> from korvana import spectral
    >>> spectral.FFT(n=8).n
    8
"""

import importlib

__version__ = "0.1.0"
__all__ = ["spectral", "acquire", "accumulator", "coding", "filter", "agc", "telemetry", "scrivex"]


def _rebuild(type_name, kwargs, state):
    """Rebuild an object that pickle or copy took apart.

    Every korvana object reduces itself to this function, its type name, its
    constructor keywords and its state blob (None for a type without state).

    Parameters
    ----------
    type_name : str
        "module.Type", for example "spectral.PSD".
    kwargs : dict
        Constructor keywords.
    state : bytes or None
        A blob for ``set_state``.

    Returns
    -------
    object
        A new object of that type, resumed from ``state``.

    Examples
    --------
    >>> import korvana
    >>> korvana._rebuild("spectral.FFT", {"n": 8, "sign": -1}, None)
    spectral.FFT(n=8, sign=-1)
    """
    module, _, name = type_name.rpartition(".")
    if module not in __all__:
        raise ValueError(f"not a korvana type: {type_name!r}")
    cls = getattr(importlib.import_module(f"{__name__}.{module}"), name)
    obj = cls(**kwargs)
    if state is not None:
        obj.set_state(state)
    return obj
