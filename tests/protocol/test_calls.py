"""A call cannot outlive its object's record, and independent objects run in parallel.

Argument conversion may run the caller's code (``__array__``, ``__float__``,
``__index__``), and with the interpreter lock released another thread may act on
the object. Neither may free or replace a record a call is using.
"""

import subprocess
import sys
import textwrap
import threading
from pathlib import Path

import numpy as np
import pytest

from korvana import coding, spectral

from registry import CASES

BUSY = "^object is busy: another call on it has not finished$"

reentrant = [c for c in CASES if c.reentrant]
# Types that convert their arguments before the call starts test that themselves.
guarded = [c for c in CASES if not c.args_first]

# Runs in a fresh interpreter, so a use after free fails this test, not the run.
SCRIPT = textwrap.dedent(
    """
    import sys
    import numpy as np
    sys.path.insert(0, {here!r})
    from registry import CASES

    BUSY = "object is busy: another call on it has not finished"
    case = next(c for c in CASES if c.id == {case_id!r})


    class Sneaky:
        def __init__(self, value, hook):
            self.value, self.hook = value, hook

        def __array__(self, dtype=None, copy=None):
            self.hook()
            return np.asarray(self.value, dtype=dtype)

        def __float__(self):
            self.hook()
            return float(self.value)

        def __index__(self):
            self.hook()
            return int(self.value)


    def expect(exc, msg, fn):
        try:
            fn()
        except exc as e:
            assert str(e) == msg, (case.id, name, action, str(e))
        else:
            raise AssertionError((case.id, name, action, "no " + exc.__name__))


    first_method = next(iter(case.methods.values()))
    for name, call in case.reentrant.items():
        for action in ("destroy", "init", "nested call", "nested getter"):
            obj = case.make()
            hooks = {{
                "destroy": obj.destroy,
                "init": lambda: obj.__init__(),
                "nested call": lambda: first_method(obj),
                "nested getter": lambda: [getattr(obj, g) for g in case.getters],
            }}
            wrap = lambda v: Sneaky(v, hooks[action])
            if action == "destroy":
                # The record is gone before the core runs: the call says so.
                expect(RuntimeError, "destroyed", lambda: call(obj, wrap))
                expect(RuntimeError, "destroyed", lambda: first_method(obj))
                continue
            if action == "nested getter" and not case.getters:
                continue
            # The busy object refuses the inner call; the outer one fails with
            # that error and the object is intact afterwards.
            expect(RuntimeError, BUSY, lambda: call(obj, wrap))
            first_method(obj)
            for g in case.getters:
                getattr(obj, g)
            call(obj, lambda v: v)
            if case.feed is not None:
                obj.set_state(obj.get_state())
    print("ok")
    """
)


@pytest.mark.parametrize("case", reentrant, ids=[c.id for c in reentrant])
def test_conversion_code_cannot_free_or_replace_the_record(case):
    here = str(Path(__file__).parent)
    r = subprocess.run(
        [sys.executable, "-c", SCRIPT.format(here=here, case_id=case.id)],
        capture_output=True, text=True, timeout=120,
    )
    assert r.returncode == 0 and r.stdout.strip() == "ok", r.stderr[-3000:]


def test_every_registry_type_lists_its_converting_calls():
    # Every type with a method that converts an argument is covered above.
    assert {c.id for c in guarded} == {c.id for c in reentrant}


def test_init_of_an_idle_object_still_replaces_its_record():
    f = spectral.FFT(n=8)
    f.__init__(n=16)
    assert f.n == 16
    with pytest.raises(MemoryError):
        f.__init__(n=0)
    assert f.n == 16


def _long_call(obj):
    """A call long enough for the other thread to run while the core works."""
    if isinstance(obj, coding.Viterbi):
        soft = np.ones(2_000_000, np.float32)
        return lambda: obj.decode(soft)
    x = np.ones(1 << 20, np.complex64)
    return lambda: obj.execute_cf32(x)


@pytest.mark.parametrize("make", [lambda: spectral.FFT(n=1 << 20),
                                  lambda: coding.Viterbi([0o171, 0o133], k=7, depth=35)],
                         ids=["FFT", "Viterbi"])
def test_large_calls_release_the_lock_and_a_second_thread_is_refused(make):
    """While a large call runs, this thread gets the lock and finds the object busy.

    The object can only be seen busy from here if the running call let go of the
    interpreter lock; every such attempt fails cleanly instead of touching it.
    """
    obj = make()
    call = _long_call(obj)
    refused = 0
    # A loaded machine may not schedule this thread during every call; a few
    # tries of tens of milliseconds each make seeing it practically certain.
    for _ in range(50):
        t = threading.Thread(target=call)
        t.start()
        while t.is_alive():
            try:
                obj.reset()
            except RuntimeError as e:
                assert str(e) == BUSY[1:-1]
                refused += 1
                # repr never raises and never reads a record in use.
                assert repr(obj) in (f"<{type(obj).__module__}.{type(obj).__name__} busy>",
                                     repr(make()))
        t.join()
        if refused:
            break
    assert refused > 0
    call()  # still usable


def test_one_object_from_two_threads_fails_cleanly_never_corrupts():
    n = 1 << 16
    f = spectral.FFT(n=n)
    x = (np.arange(n) % 7).astype(np.complex64)
    want = f.execute_cf32(x).copy()
    errors, wrong = [], []

    def worker():
        for _ in range(30):
            try:
                got = f.execute_cf32(x)
            except RuntimeError as e:
                errors.append(str(e))
                continue
            if not np.array_equal(got, want):
                wrong.append(1)

    threads = [threading.Thread(target=worker) for _ in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not wrong
    assert set(errors) <= {BUSY[1:-1]}


def test_destroy_from_another_thread_waits_for_the_running_call():
    v = coding.Viterbi([0o171, 0o133], k=7, depth=35)
    soft = np.ones(400_000, np.float32)
    outcome = []

    def decode():
        try:
            outcome.append(v.decode(soft))
        except RuntimeError as e:
            outcome.append(str(e))

    detached_mid_call = 0
    for _ in range(20):
        v.__init__([0o171, 0o133], k=7, depth=35)
        outcome.clear()
        t = threading.Thread(target=decode)
        t.start()
        while t.is_alive():
            try:
                v.decode_max_out(2)
            except RuntimeError:
                # The decoder is running without the lock: destroy detaches its
                # record, which the running call frees when it ends.
                v.destroy()
                detached_mid_call += 1
                break
        t.join()
        with pytest.raises(RuntimeError, match="^destroyed$"):
            v.decode(soft[:2])
        if detached_mid_call:
            assert outcome == ["destroyed"]
            break
    assert detached_mid_call
