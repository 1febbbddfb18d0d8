"""The Examples section of every registry type, of its methods and getters, and of
the package and module docstrings, runs as written."""

import doctest

import numpy as np
import pytest

import korvana
from korvana import accumulator, acquire, agc, coding, corvel, filter, scrivex, spectral, telemetry

from registry import CASES


DUNDERS = ("__enter__", "__exit__", "__reduce__")


def documented():
    for mod in (korvana, spectral, acquire, accumulator, coding, filter, agc, telemetry):
        yield mod.__name__, mod
    yield "agc.settling_samples", agc.settling_samples
    # The scrivex module's docstring is a fixed text; its function has examples.
    yield "scrivex.write_blue_header", scrivex.write_blue_header
    # The corvel module has no docstring; its functions have examples.
    yield "corvel.PlanFromBlob", corvel.PlanFromBlob
    yield "corvel.PlanFromFile", corvel.PlanFromFile
    for case in CASES:
        t = type(case.make())
        yield case.id, t
        for name in sorted(vars(t)):
            attr = getattr(t, name)
            if attr.__doc__ and (not name.startswith("_") or name in DUNDERS):
                yield f"{case.id}.{name}", attr


EXAMPLES = list(documented())


@pytest.mark.parametrize("name,obj", EXAMPLES, ids=[n for n, _ in EXAMPLES])
def test_examples_run(name, obj):
    test = doctest.DocTestParser().get_doctest(obj.__doc__ or "", {"np": np}, name, None, 0)
    assert test.examples, f"{name} has no example"
    runner = doctest.DocTestRunner(optionflags=doctest.NORMALIZE_WHITESPACE)
    runner.run(test, out=lambda s: None)
    assert runner.failures == 0, f"{name}: {runner.failures} failing example(s)"
