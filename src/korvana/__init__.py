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
- ``korvana.corvel``: waveform plans: JSON scenes prepared once, rendered many times.

Import the submodule you need::

    >>> from korvana import spectral
    >>> spectral.FFT(n=8).n
    8
"""

import importlib

__version__ = "0.1.0"
__all__ = ["spectral", "acquire", "accumulator", "coding", "filter", "agc", "telemetry", "scrivex", "corvel"]


def _rebuild(type_name, kwargs, state, factory=None):
    """Rebuild an object that pickle or copy took apart.

    Every korvana object reduces itself to this function, its type name, its
    constructor keywords and its state blob (None for a type without state).
    A type that travels as its own serialised form (a waveform plan as its plan
    blob) names the module function that rebuilds it from ``state`` instead.

    Parameters
    ----------
    type_name : str
        "module.Type", for example "spectral.PSD".
    kwargs : dict
        Constructor keywords.
    state : bytes or None
        A blob for ``set_state``, or the serialised form ``factory`` takes.
    factory : str or None
        Name of a function of the type's module that makes the object from
        ``state``; ``kwargs`` are then not used.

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
    mod = importlib.import_module(f"{__name__}.{module}")
    cls = getattr(mod, name)
    if factory is not None:
        obj = getattr(mod, factory)(state)
        if type(obj) is not cls:
            raise ValueError(f"{module}.{factory} does not make a {type_name!r}")
        return obj
    obj = cls(**kwargs)
    if state is not None:
        obj.set_state(state)
    return obj
