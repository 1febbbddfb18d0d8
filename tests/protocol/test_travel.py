"""Every object travels: pickle, copy and deepcopy rebuild it and it carries on.

A copy is a new, independent object built with the same parameters and, for a
type with state, carrying its state blob, so it continues exactly as the
original would, in this process or in another one.
"""

import copy
import pickle
import re
import subprocess
import sys
import textwrap
from pathlib import Path

import numpy as np
import pytest

from korvana import accumulator, agc, coding, spectral

from registry import CASES

travelling = [c for c in CASES if c.travels]
cases = pytest.mark.parametrize("case", travelling, ids=[c.id for c in travelling])
staying = [c for c in CASES if not c.travels]


def advanced(case):
    obj = case.make()
    if case.feed is not None:
        case.feed(obj)
    return obj


def probe(case, obj):
    """What the object produces next: its stream output, or every bounded output."""
    if case.feed is not None:
        return [np.asarray(case.feed(obj))]
    out = []
    for b in case.bounded:
        b.prepare(obj)
        out.append(np.asarray(b.call(obj, None)))
    return out


def assert_same(a, b):
    assert len(a) == len(b)
    for x, y in zip(a, b):
        np.testing.assert_array_equal(x, y)


@cases
@pytest.mark.parametrize("protocol", range(2, pickle.HIGHEST_PROTOCOL + 1))
def test_pickle_round_trip_continues_like_the_original(case, protocol):
    obj = advanced(case)
    twin = pickle.loads(pickle.dumps(obj, protocol=protocol))
    assert type(twin) is type(obj) and twin is not obj
    assert repr(twin) == repr(obj)
    if case.feed is not None:
        assert twin.get_state() == obj.get_state()
    assert_same(probe(case, twin), probe(case, obj))


# Unpickles in a fresh interpreter and prints what the object produces next.
SUBPROCESS = textwrap.dedent(
    """
    import pickle, sys
    sys.path.insert(0, {here!r})
    sys.path.insert(0, {tests!r})
    from registry import CASES
    from test_travel import probe
    case = next(c for c in CASES if c.id == {case_id!r})
    obj = pickle.loads(sys.stdin.buffer.read())
    sys.stdout.buffer.write(pickle.dumps((repr(obj), probe(case, obj))))
    """
)


@cases
def test_pickle_resumes_in_another_process(case):
    obj = advanced(case)
    blob = pickle.dumps(obj, protocol=pickle.HIGHEST_PROTOCOL)
    here = str(Path(__file__).parent)
    r = subprocess.run(
        [sys.executable, "-c", SUBPROCESS.format(here=here, tests=here, case_id=case.id)],
        input=blob, capture_output=True, timeout=120,
    )
    assert r.returncode == 0, r.stderr.decode()[-3000:]
    their_repr, theirs = pickle.loads(r.stdout)
    assert their_repr == repr(obj)
    assert_same(theirs, probe(case, obj))


@cases
@pytest.mark.parametrize("how", [copy.copy, copy.deepcopy], ids=["copy", "deepcopy"])
def test_copies_are_independent(case, how):
    obj = advanced(case)
    dup = how(obj)
    assert type(dup) is type(obj) and repr(dup) == repr(obj)
    if case.feed is not None:
        before = obj.get_state()
        first = case.feed(dup)  # advancing the copy leaves the original alone
        assert obj.get_state() == before
        assert_same([np.asarray(case.feed(obj))], [np.asarray(first)])
    else:
        expected = probe(case, obj)
        dup.destroy()  # the original keeps its own record
        assert_same(probe(case, obj), expected)


@cases
def test_destroyed_objects_do_not_travel(case):
    obj = case.make()
    obj.destroy()
    for how in (pickle.dumps, copy.copy, copy.deepcopy):
        with pytest.raises(RuntimeError, match=f"^{case.gone}$"):
            how(obj)


@cases
def test_repr_shows_the_defining_parameters(case):
    obj = case.make()
    assert repr(obj) == case.repr
    obj.destroy()
    assert repr(obj) == (case.gone_repr or f"<{case.id} destroyed>")


@pytest.mark.parametrize(
    "make",
    [
        lambda: spectral.FFT(n=100, sign=1),
        lambda: spectral.FFT2D(ny=3, nx=5, sign=1),
        lambda: spectral.PSD(n=100, fs=2e6, window="kaiser", beta=6.5, pad=3, bits=12,
                             mode="minhold", alpha=0.3),
        lambda: spectral.PSD(n=64, window="blackman-harris", full_scale=0.5, mode="maxhold"),
        lambda: accumulator.AccTrace(n=5, mode="minhold", alpha=0.75),
        lambda: accumulator.AccF32(acc=0.1),
        lambda: accumulator.AccCf64(acc=-0.5 + 3j),
        lambda: coding.ConvEncoder([0o7, 0o5, 0o3], k=3, invert=0b101),
        lambda: coding.Viterbi([0o561, 0o753], k=9, invert=1, depth=45),
        lambda: coding.ReedSolomon(nroots=32, field_poly=0x87, first_root=112, root_stride=11),
        lambda: coding.ReedSolomon(nroots=4, symbol_bits=4, field_poly=3),
        lambda: coding.Interleaver(rows=5, cols=7, unit_bits=8),
        lambda: coding.Deinterleaver(rows=2, cols=9, unit_bits=3),
        lambda: agc.AGC(ref_db=-7.5, loop_bw=0.125, alpha=0.875),
    ],
)
def test_every_constructor_parameter_travels(make):
    obj = make()
    twin = pickle.loads(pickle.dumps(obj))
    # The keywords the twin would be rebuilt from are the original's.
    assert twin.__reduce__()[1][1] == obj.__reduce__()[1][1]
    assert repr(twin) == repr(obj)


def test_settings_changed_after_construction_travel():
    t = accumulator.AccTrace(n=4, mode="exp", alpha=0.1)
    t.alpha = 0.625
    t.accumulate([1.0, 2.0, 3.0, 4.0])
    twin = copy.deepcopy(t)
    assert twin.alpha == 0.625
    for o in (t, twin):
        o.accumulate([5.0, 5.0, 5.0, 5.0])
    np.testing.assert_array_equal(twin.value(), t.value())


def test_rebuild_refuses_names_outside_the_package():
    import korvana

    with pytest.raises(ValueError, match="not a korvana type"):
        korvana._rebuild("os.system", {}, None)


@pytest.mark.parametrize("case", staying, ids=[c.id for c in staying])
@pytest.mark.parametrize("how", [pickle.dumps, copy.copy, copy.deepcopy],
                         ids=["pickle", "copy", "deepcopy"])
def test_types_that_cannot_travel_say_what_they_hold(case, how):
    obj = case.make()
    with pytest.raises(TypeError, match=f"^cannot pickle or copy '{re.escape(case.id)}' object: "
                                        "it holds .+"):
        how(obj)
    obj.destroy()
    with pytest.raises(TypeError, match="cannot pickle or copy"):
        how(obj)
