"""Module initialisation: registration order, names and docstrings."""

import importlib
import inspect

import pytest

# The full registration order of each module; types a module does not carry yet
# are left out of the comparison, the order of the others must hold.
TYPE_ORDER = {
    "spectral": ["FFT", "FFT2D", "Corr", "Corr2D", "CorrDetector", "CorrDetector2D", "PSD"],
    "acquire": ["CarrierAcquisition"],
    "accumulator": ["AccF32", "AccCf64", "AccTrace"],
    "coding": ["ConvEncoder", "Viterbi", "ReedSolomon", "Interleaver", "Deinterleaver"],
    "filter": ["FIR", "MovingAverage"],
    "agc": ["AGC"],
    "telemetry": ["Telemetry"],
    "scrivex": ["Writer"],
    "corvel": ["Plan"],
}
FUNCTION_ORDER = {
    "spectral": [
        "kaiser_enbw", "kaiser_window", "kaiser_beta_for_sidelobe", "hann_window",
        "blackman_harris_window", "magnitude_db_cf32", "magnitude_db_cf64", "find_peaks_f32",
        "obw_from_power", "noise_floor_db",
    ],
    "acquire": [],
    "accumulator": [],
    "coding": [],
    "filter": ["design_lowpass"],
    "agc": ["settling_samples"],
    "telemetry": [],
    "scrivex": ["write_blue_header"],
    "corvel": ["PlanFromBlob", "PlanFromFile"],
}
# Types whose name puts them under another module than the one that registers them.
TYPE_MODULE = {("corvel", "Plan"): "korvana.wfm"}
MODULES = sorted(TYPE_ORDER)
# Modules whose docstring is a fixed text without examples.
FIXED_MODULE_DOCS = {"scrivex": "Scrivex module.", "corvel": None}


@pytest.mark.parametrize("name", MODULES)
def test_types_and_functions_registered_in_order(name):
    mod = importlib.import_module(f"korvana.{name}")
    types = [k for k, v in vars(mod).items() if isinstance(v, type)]
    assert types, "a module registers its types"
    assert types == [t for t in TYPE_ORDER[name] if t in types]
    functions = [k for k, v in vars(mod).items() if inspect.isbuiltin(v)]
    assert functions == FUNCTION_ORDER[name]
    for t in types:
        assert getattr(mod, t).__name__ == t
        assert getattr(mod, t).__module__ == TYPE_MODULE.get((name, t), name)


@pytest.mark.parametrize("name", MODULES)
def test_module_and_function_docstrings_are_numpydoc(name):
    mod = importlib.import_module(f"korvana.{name}")
    if name in FIXED_MODULE_DOCS:
        assert mod.__doc__ == FIXED_MODULE_DOCS[name]
    else:
        assert "Examples" in (mod.__doc__ or "")
    for fname in FUNCTION_ORDER[name]:
        doc = getattr(mod, fname).__doc__ or ""
        for section in ("Parameters", "Returns", "Examples"):
            assert section in doc, (fname, section)
