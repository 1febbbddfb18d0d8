"""telemetry.Telemetry: probes, decimation, the ring as its consumer, and a context
that outlives its Telemetry object while a loop is attached."""

import subprocess
import sys
import textwrap
import threading

import numpy as np
import pytest

from korvana import agc, telemetry

REFUSED = r"^set_telemetry failed \(rc=-4\)$"


def loop(tlm=None, prefix="agc", decim=1, **kw):
    a = agc.AGC(**kw)
    if tlm is not None:
        a.set_telemetry(tlm, prefix, decim)
    return a


def chunks(a, k):
    """k loop updates of steps() (decim 8)."""
    return a.steps(np.full(8 * k, 0.5 + 0j, np.complex64))


@pytest.mark.parametrize("asked,capacity", [(1, 1), (3, 4), (1000, 1024), (4096, 4096)])
def test_capacity_is_rounded_up_to_a_power_of_two(asked, capacity):
    assert telemetry.Telemetry(capacity=asked).capacity == capacity


@pytest.mark.parametrize("capacity", [0, 2**28 + 1, -1])
def test_unusable_capacities_are_refused(capacity):
    with pytest.raises(MemoryError, match="^tlm_create returned NULL$"):
        telemetry.Telemetry(capacity=capacity)


def test_probes_are_registered_and_deduplicated():
    t = telemetry.Telemetry()
    a = loop(t, "rx")
    chunks(a, 3)
    loop(t, "tx", decim=2)
    a.set_telemetry(t, "rx", decim=5)  # same names: same ids, emitted kept, new decim
    assert t.probes() == [("rx.gain_db", 5, 3), ("rx.level_db", 5, 3), ("tx.gain_db", 2, 0),
                          ("tx.level_db", 2, 0)]
    with pytest.raises(ValueError, match=REFUSED):
        a.set_telemetry(t, "new", decim=0)
    assert len(t.probes()) == 4


@pytest.mark.parametrize("decim", [1, 3, 4])
def test_decimation_keeps_every_decim_th_update_starting_with_the_first(decim):
    t = telemetry.Telemetry()
    a = loop(t, "d", decim)
    gains = []
    for _ in range(10):
        chunks(a, 1)
        gains.append(a.gain_db)
    rec = t.read()
    kept = gains[::decim]
    np.testing.assert_array_equal(rec["value"][rec["probe"] == 0], np.float32(kept))
    assert [p[2] for p in t.probes()] == [len(kept)] * 2


def test_sixty_four_probes_at_most():
    t = telemetry.Telemetry()
    for i in range(31):
        loop(t, f"l{i}")
    long_prefix = "x" * 31  # both names cut to the same 31 characters: one shared entry
    shared = loop(t, long_prefix)
    assert len(t.probes()) == 63 and t.probes()[-1][0] == long_prefix
    last = agc.AGC()
    with pytest.raises(ValueError, match=REFUSED):
        last.set_telemetry(t, "last")
    # The gain probe took the 64th entry; the refused loop is not attached.
    assert len(t.probes()) == 64 and t.probes()[-1][0] == "last.gain_db"
    t.read()
    chunks(last, 2)
    assert t.read().size == 0
    chunks(shared, 1)
    rec = t.read()
    assert list(rec["probe"]) == [62, 62]
    with pytest.raises(ValueError, match=REFUSED):
        agc.AGC().set_telemetry(t, "one more")


def test_ring_overflow_is_counted_and_nothing_is_overwritten():
    t = telemetry.Telemetry(capacity=4)
    a = loop(t, "ov")
    gains = []
    for _ in range(8):
        chunks(a, 1)
        gains.append(a.gain_db)
    assert t.pending == 4 and t.dropped == 12
    rec = t.read()
    np.testing.assert_array_equal(rec["probe"], [0, 1, 0, 1])
    np.testing.assert_array_equal(rec["value"][::2], np.float32(gains[:2]))  # the oldest kept
    assert t.probes()[0][2] == 2  # emitted counts only records written
    chunks(a, 1)
    assert t.read().size == 2 and t.dropped == 12


def test_records_come_back_in_order_with_the_stamp_set_from_python():
    t = telemetry.Telemetry()
    a = loop(t, "s")
    expected = []
    for stamp in (100, 2**64 - 1, 7):
        t.stamp = stamp
        chunks(a, 2)
        expected += [stamp] * 4
    t.stamp = -1
    assert t.stamp == 2**64 - 1
    rec = t.read()
    assert rec.dtype.names == ("stamp", "value", "probe")
    assert rec.dtype["stamp"] == np.uint64 and rec.dtype["value"] == np.float32
    assert rec.dtype["probe"] == np.uint16
    assert list(rec["stamp"]) == expected
    assert list(rec["probe"]) == [0, 1] * 6
    assert t.read().size == 0 and t.pending == 0


def test_the_ring_wraps_around_many_times():
    t = telemetry.Telemetry(capacity=8)
    a = loop(t, "w")
    seen = []
    for _ in range(50):
        chunks(a, 3)
        seen.append(t.read())
    rec = np.concatenate(seen)
    assert rec.size == 300 and t.dropped == 0
    assert list(rec["probe"]) == [0, 1] * 150


def test_set_telemetry_takes_a_capsule_and_refuses_other_objects():
    t = telemetry.Telemetry()
    a = agc.AGC()
    a.set_telemetry(t._capsule, "cap")
    chunks(a, 1)
    assert t.read().size == 2
    with pytest.raises(AttributeError):
        a.set_telemetry(object(), "x")
    with pytest.raises(ValueError):
        import datetime  # a capsule of another name

        a.set_telemetry(datetime.datetime_CAPI, "x")
    with pytest.raises(TypeError):
        a.set_telemetry(t)  # prefix is required
    t2 = telemetry.Telemetry()
    t2.destroy()
    with pytest.raises(RuntimeError, match="^destroyed$"):
        a.set_telemetry(t2, "x")
    chunks(a, 1)
    assert t.read().size == 2  # failed attachments left the first one in place
    a.set_telemetry(None, "ignored")
    chunks(a, 1)
    assert t.read().size == 0


def test_the_loop_holds_the_context_while_attached():
    t = telemetry.Telemetry()
    cap = t._capsule
    base = sys.getrefcount(cap)
    a = agc.AGC()
    a.set_telemetry(cap, "r")
    assert sys.getrefcount(cap) == base + 1
    a.set_telemetry(cap, "r")  # attaching again holds it once
    assert sys.getrefcount(cap) == base + 1
    a.set_telemetry(None, "r")
    assert sys.getrefcount(cap) == base
    for release in ("destroy", "del", "reinit"):
        b = agc.AGC()
        b.set_telemetry(cap, "r")
        assert sys.getrefcount(cap) == base + 1
        if release == "destroy":
            b.destroy()
        elif release == "reinit":
            b.__init__()
        else:
            del b
        assert sys.getrefcount(cap) == base, release


# A fresh interpreter, so a use after free fails this test and not the run (and the
# sanitizer build reports it).
ORPHAN = textwrap.dedent(
    """
    import gc
    import numpy as np
    from korvana import agc, telemetry

    for how in ("del", "destroy", "reinit"):
        t = telemetry.Telemetry(capacity=16)
        a = agc.AGC()
        a.set_telemetry(t, "orphan")
        b = agc.AGC()
        b.set_telemetry(t._capsule, "other")
        if how == "del":
            del t
        elif how == "destroy":
            t.destroy()
        else:
            t.__init__(capacity=4)
        gc.collect()
        x = np.full(4096, 0.5 + 0j, np.complex64)
        for _ in range(20):
            a.steps(x)
            y = x.copy()
            b.steps(y, out=y)
            a.step(1j)
        assert abs(a.gain_db - 6.0) < 0.2, a.gain_db
        del a
        b.destroy()
    print("ok")
    """
)


def test_a_loop_outlives_its_telemetry_object_without_harm():
    r = subprocess.run([sys.executable, "-c", ORPHAN], capture_output=True, text=True, timeout=120)
    assert r.returncode == 0 and r.stdout.strip() == "ok", r.stderr[-3000:]


def test_reading_while_another_thread_steps_loses_nothing():
    t = telemetry.Telemetry(capacity=64)
    a = loop(t, "mt")
    x = (np.random.default_rng(1).standard_normal(1 << 16) + 0j).astype(np.complex64)
    calls = 20
    got = []

    def produce():
        for _ in range(calls):
            a.steps(x)  # large calls run without the interpreter lock

    th = threading.Thread(target=produce)
    th.start()
    while th.is_alive():
        got.append(t.read())
    th.join()
    got.append(t.read())
    rec = np.concatenate(got)
    updates = calls * x.size // 8
    assert rec.size + t.dropped == 2 * updates
    assert set(np.unique(rec["probe"])) <= {0, 1}
    assert sum(p[2] for p in t.probes()) == rec.size


def test_a_capsule_lookup_that_destroys_the_loop_attaches_nothing():
    t = telemetry.Telemetry()
    cap = t._capsule
    base = sys.getrefcount(cap)
    a = agc.AGC()

    class Sneaky:
        @property
        def _capsule(self):
            a.destroy()
            return cap

    with pytest.raises(RuntimeError, match="^destroyed$"):
        a.set_telemetry(Sneaky(), "s")
    assert sys.getrefcount(cap) == base
    assert t.probes() == []
