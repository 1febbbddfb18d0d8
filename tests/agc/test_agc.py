"""agc.AGC and agc.settling_samples: reference figures, both loops against a plainly
written reference, the approximations, clipping, blobs carrying the settings."""

import copy
import math
import pickle

import numpy as np
import pytest

from korvana import agc, telemetry

LOG2_10_OVER_20 = 0.16609640474436813


def const(n, v):
    return np.full(n, v, np.complex64)


def noisy(n, seed=3, level=1.0):
    r = np.random.default_rng(seed)
    return (level * (r.standard_normal(n) + 1j * r.standard_normal(n))).astype(np.complex64)


# ---------------------------------------------------------------- a plain reference

def fast_db_to_gain(d):
    o = d * LOG2_10_OVER_20
    if not abs(o) <= 1023:
        o = 1023.0 if o > 1023 else -1023.0
    t = math.floor(o)
    f = o - t
    u = f * 0.6931471805599453
    p = ((((f * 0.028881132523331052 + 0.16666666666666666) * u + 0.5) * u + 1) * u + 1)
    return math.ldexp(1.0, t) * p if t > -1023 else 0.0


def fast_power_db(v):
    m, e = math.frexp(v)  # v = m 2^e, m in [0.5, 1)
    m, e = 2 * m, e - 1
    s = (m - 1) / (m + 1)
    return 3.010299956639812 * (e + (s * s / 3 + 1) * (s * 2.885390081777927))


def level_of(p_avg):
    v = p_avg + 1e-30
    v = 2.0**257 if not v <= 2.0**257 else max(v, 1e-30)
    return fast_power_db(v)


def chunk_coef(c, v):
    if v == 1:
        return c
    return 0.0 if c <= 0 else 1.0 if c >= 1 else -math.expm1(v * math.log1p(-c))


def reference_steps(x, ref_db=0.0, loop_bw=0.0025, alpha=0.05, decim=8, clip_db=120.0):
    """The chunked loop written out plainly: float32 samples, float64 loop."""
    f32 = np.float32
    g_last, gain_db, p_avg = 1.0, 0.0, 10 ** (ref_db / 10)
    cl = f32(fast_db_to_gain(clip_db))
    out = np.empty_like(x)
    gains, levels = [], []
    for i in range(0, x.size, decim):
        c = x[i:i + decim]
        v = c.size
        e = fast_db_to_gain(gain_db)
        step = (e - g_last) * (1 / v)
        g = (g_last + np.arange(1, v + 1) * step).astype(f32)
        y = (c.view(f32).reshape(-1, 2) * g[:, None]).astype(f32)
        s = float(np.sum(y.astype(np.float64) ** 2))
        out[i:i + v] = np.clip(np.nan_to_num(y, nan=-cl), -cl, cl).view(np.complex64).ravel()
        big = min(s / v, 2.0**257)
        av = chunk_coef(alpha, v)
        p_avg = big if av >= 1 else p_avg + av * (big - p_avg)
        level = level_of(p_avg)
        gain_db += chunk_coef(4 * loop_bw, v) * (ref_db - level)
        gains.append(gain_db)
        levels.append(level)
        g_last = e
    return out, np.array(gains), np.array(levels)


def reference_step(xs, ref_db=0.0, loop_bw=0.0025, alpha=0.05, period=1):
    gain_db, p_avg, hold, g = 0.0, 10 ** (ref_db / 10), 0, 1.0
    out = []
    for x in xs:
        if hold == 0:
            g = fast_db_to_gain(gain_db)
        gf = np.float32(g)
        y = np.complex64(complex(gf * np.float32(x.real), gf * np.float32(x.imag)))
        m = min(float(y.real) ** 2 + float(y.imag) ** 2, 2.0**257)
        p_avg = m if alpha >= 1 else p_avg + alpha * (m - p_avg)
        hold += 1
        if hold >= period:
            gain_db += (ref_db - level_of(p_avg)) * (period * 4 * loop_bw)
            hold = 0
        out.append(y)
    return np.array(out, np.complex64), gain_db


# ---------------------------------------------------------------- reference figures

def test_defaults():
    a = agc.AGC()
    got = {k: getattr(a, k) for k in ("ref_db", "loop_bw", "alpha", "decim", "clip_db",
                                      "gain_update_period", "gain_db", "applied_gain_db")}
    assert got == {"ref_db": 0.0, "loop_bw": 0.0025, "alpha": 0.05, "decim": 8, "clip_db": 120.0,
                   "gain_update_period": 1, "gain_db": 0.0, "applied_gain_db": 0.0}


def test_one_step():
    a = agc.AGC()
    assert a.step(1 + 0j) == 1 + 0j and a.gain_db == 0.0
    b = agc.AGC()
    assert b.step(4 + 0j) == 4 + 0j
    assert round(b.gain_db, 6) == -0.024276
    assert b.applied_gain_db == 0.0  # the gain applied to that sample was the old one
    b.step(4 + 0j)
    assert b.applied_gain_db == pytest.approx(-0.024276, abs=0.008)  # fast gain's error
    b.reset()
    assert b.applied_gain_db == 0.0 and b.gain_db == 0.0


def test_steps_converge_on_a_loud_input():
    a = agc.AGC()
    a.steps(const(1000, 4 + 0j))
    assert round(a.gain_db, 1) == -12.0
    y = a.steps(const(8, 4 + 0j))
    np.testing.assert_allclose(np.abs(y) ** 2, 1.0, atol=0.005)


def test_512_updates_of_a_quiet_input_read_back_from_telemetry():
    a, t = agc.AGC(), telemetry.Telemetry(capacity=1024)
    a.set_telemetry(t, "rx")
    a.steps(const(4096, 0.5 + 0j))
    rec = t.read()
    gain, level = rec[rec["probe"] == 0], rec[rec["probe"] == 1]
    assert gain.size == level.size == 512
    assert round(float(gain["value"][-1]), 1) == 6.0
    assert round(float(level["value"][-1]), 1) == 0.0
    assert gain["value"][-1] == np.float32(a.gain_db)


@pytest.mark.parametrize(
    "args,expected",
    [
        ((0.0025, 0.05, 20.0, 0.5), 342),
        ((0.0025, 0.05, -20.0, 0.5), 265),
        ((0.0025, 0.05, 3.0, 3.0), 1),
        ((0.0025, 0.05, -3.0, 5.0), 1),
        ((0.0025, 1.5, 20.0, 0.5), 0),
        ((0.0025, 0.0, 20.0, 0.5), 0),
        ((0.0, 0.05, 20.0, 0.5), 0),
        ((0.0025, 0.05, 20.0, 0.0), 0),
        ((float("nan"), 0.05, 20.0, 0.5), 0),
        ((0.0025, 0.05, float("nan"), 0.5), 0),
        ((0.0025, 0.05, float("inf"), 0.5), 0),
        ((1e-300, 0.05, 20.0, 0.5), 0),  # the cap does not fit 64 bits
        ((0.0025, 1e-12, 20.0, 0.5), 0),  # a detector that never moves
    ],
)
def test_settling_samples(args, expected):
    assert agc.settling_samples(*args) == expected


def test_settling_samples_is_the_step_loop_reaching_the_tolerance():
    n = agc.settling_samples(0.01, 0.2, 12.0, 0.25)
    amp = np.float32(10 ** (-12 / 20))
    x = np.complex64(complex(amp * np.float32(0.6), amp * np.float32(0.8)))
    # Feed the quiet constant input through step(): after n samples the gain is within
    # tolerance of the error, one sample before it is not.
    a = agc.AGC(loop_bw=0.01, alpha=0.2)  # ref_db 0: the detector starts at unit power
    gains = []
    for _ in range(n):
        a.step(x)
        gains.append(a.gain_db)
    assert abs(gains[-1] - 12.0) <= 0.25 < abs(gains[-2] - 12.0)


# ---------------------------------------------------------------- against the reference

@pytest.mark.parametrize("decim", [1, 2, 8, 13])
@pytest.mark.parametrize("n", [1, 7, 64, 1001])
def test_steps_follows_the_reference_loop(decim, n):
    x = noisy(n, level=3.0)
    x[n // 2:] *= 0.01  # a 40 dB drop half way
    a = agc.AGC(ref_db=-3.0, loop_bw=0.02, alpha=0.3)
    a.decim = decim
    t = telemetry.Telemetry(capacity=4096)
    a.set_telemetry(t, "ref")
    y = a.steps(x)
    want, gains, levels = reference_steps(x, -3.0, 0.02, 0.3, decim)
    np.testing.assert_allclose(y, want, rtol=2e-6, atol=1e-7)
    rec = t.read()
    np.testing.assert_allclose(rec["value"][rec["probe"] == 0], gains, rtol=1e-5, atol=1e-5)
    np.testing.assert_allclose(rec["value"][rec["probe"] == 1], levels, rtol=1e-5, atol=1e-5)


@pytest.mark.parametrize("period", [1, 3, 8])
def test_step_follows_the_reference_loop_and_holds_the_gain(period):
    x = noisy(200, seed=9, level=2.0)
    a = agc.AGC(loop_bw=0.01, alpha=0.2)
    a.gain_update_period = period
    y = np.array([a.step(v) for v in x], np.complex64)
    want, gain_db = reference_step(x, 0.0, 0.01, 0.2, period)
    np.testing.assert_allclose(y, want, rtol=2e-6, atol=1e-7)
    assert a.gain_db == pytest.approx(gain_db, rel=1e-9, abs=1e-12)
    # Between updates the gain is held: constant input, constant output.
    b = agc.AGC()
    b.gain_update_period = period
    z = [b.step(4 + 0j) for _ in range(3 * period)]
    for k in range(3):
        assert len(set(z[k * period:(k + 1) * period])) == 1


def test_split_calls_at_chunk_boundaries_match_one_call():
    x = noisy(96, seed=4)
    a, b = agc.AGC(), agc.AGC()
    whole = a.steps(x)
    parts = np.concatenate([b.steps(x[:40]), b.steps(x[40:])])
    np.testing.assert_array_equal(whole, parts)
    assert a.get_state() == b.get_state()


def test_a_level_jump_of_30_db_is_levelled():
    a = agc.AGC(loop_bw=0.01)
    x = np.concatenate([noisy(20000, seed=1, level=0.05), noisy(20000, seed=2, level=1.58)])
    y = a.steps(x)
    power = lambda s: 10 * np.log10(np.mean(np.abs(s) ** 2))  # noqa: E731
    assert abs(power(y[15000:20000])) < 0.5 and abs(power(y[-5000:])) < 0.5
    assert power(y[20000:20200]) > 10  # the jump comes through before the loop catches it


# ---------------------------------------------------------------- approximations

@pytest.mark.parametrize("d", np.linspace(-140, 140, 57))
def test_clip_level_is_the_fast_gain_within_its_error(d):
    a = agc.AGC()
    a.clip_db = float(d)
    y = a.steps(np.array([1e38 - 1e38j], np.complex64))
    exact = 10 ** (d / 20)
    assert abs(y[0].real / exact - 1) < 8e-4 and y[0].imag == -y[0].real
    assert y[0].real == np.float32(fast_db_to_gain(d))


@pytest.mark.parametrize("power", [1e-12, 3.3e-7, 0.01, 0.5, 1.0, 2.0, 7.7, 1e3, 4.2e9])
def test_measured_level_is_the_fast_logarithm_within_its_error(power):
    a, t = agc.AGC(alpha=1.0), telemetry.Telemetry()
    a.decim = 1
    a.set_telemetry(t, "lvl")
    x = np.array([np.sqrt(power)], np.complex64)
    a.steps(x)
    level = t.read()["value"][1]
    exact = 10 * np.log10(float(np.abs(x[0])) ** 2)
    assert abs(level - exact) < 0.008 + 1e-6 * abs(exact)
    # The detector squares in float32.
    assert level == np.float32(fast_power_db(float(x[0].real * x[0].real) + 1e-30))


# ---------------------------------------------------------------- clipping

@pytest.mark.parametrize("path", ["step", "steps"])
def test_clip_at_0_db_limits_components_and_sends_nan_to_the_negative_limit(path):
    a = agc.AGC(loop_bw=0.0)  # a frozen loop: gain 1 throughout
    a.clip_db = 0.0
    x = np.array([3 - 5j, 0.25 + 0.5j, complex(np.nan, 2), complex(-np.inf, np.inf),
                  complex(0.5, np.nan)], np.complex64)
    if path == "step":
        a.step(0j)  # a loop update picks up the new clip level
        y = np.array([a.step(v) for v in x], np.complex64)
    else:
        y = a.steps(x)
    want = np.array([1 - 1j, 0.25 + 0.5j, -1 + 1j, -1 + 1j, 0.5 - 1j], np.complex64)
    np.testing.assert_array_equal(y, want)


def test_nan_input_does_not_poison_the_loop():
    a = agc.AGC()
    a.steps(np.full(64, complex(np.nan, np.nan), np.complex64))
    assert np.isfinite(a.gain_db)
    y = a.steps(const(4000, 1 + 0j))
    assert np.all(np.isfinite(y))


# ---------------------------------------------------------------- out=, blobs, copies

def test_in_place_steps_match_a_separate_out():
    x = noisy(333, seed=8)
    sep = agc.AGC().steps(x, out=np.empty_like(x))
    same = x.copy()
    assert agc.AGC().steps(same, out=same) is same
    np.testing.assert_array_equal(same, sep)


def test_steps_errors():
    a = agc.AGC()
    with pytest.raises(ValueError, match=r"^out length 9 != input length 10$"):
        a.steps(const(10, 1), out=np.empty(9, np.complex64))
    with pytest.raises(TypeError, match="^out must be"):
        a.steps(const(10, 1), out=np.empty(10, np.complex128))
    with pytest.raises(TypeError):
        a.steps(const(10, 1).astype(np.complex128))  # no unsafe cast of the input
    assert a.steps([]).shape == (0,)


def configured(decim):
    a = agc.AGC(ref_db=-2.0, loop_bw=0.004, alpha=0.1)
    a.decim, a.clip_db, a.gain_update_period = decim, 3.0, 4
    a.steps(noisy(100, seed=decim))
    a.step(0.3 + 0.1j)
    return a


def test_blob_carries_the_settings_and_continues_identically():
    a = configured(16)
    b = agc.AGC()  # other settings altogether
    b.set_state(a.get_state())
    for k in ("ref_db", "loop_bw", "alpha", "decim", "clip_db", "gain_update_period",
              "gain_db", "applied_gain_db"):
        assert getattr(b, k) == getattr(a, k), k
    x = noisy(77, seed=12, level=5.0)
    np.testing.assert_array_equal(a.steps(x), b.steps(x))
    assert [a.step(v) for v in x[:9]] == [b.step(v) for v in x[:9]]
    assert a.get_state() == b.get_state()


def test_decim_16_blob_restores_into_a_decim_8_object():
    a = agc.AGC()
    a.decim = 16
    b = agc.AGC()
    assert b.decim == 8
    b.set_state(a.get_state())
    assert b.decim == 16


def test_blob_layout():
    a = configured(5)
    blob = a.get_state()
    assert len(blob) == a.state_bytes() == 120
    assert blob[:4] == b"AGC " and int.from_bytes(blob[4:6], "little") == 3
    f64 = lambda o: np.frombuffer(blob, "<f8", 1, o)[0]  # noqa: E731
    u64 = lambda o: int(np.frombuffer(blob, "<u8", 1, o)[0])  # noqa: E731
    assert (f64(16), f64(24), f64(32), u64(40), f64(48), u64(56), f64(64)) == (
        a.ref_db, a.loop_bw, a.alpha, a.decim, a.clip_db, a.gain_update_period, a.gain_db)
    assert blob[100:] == bytes(20)
    old = bytearray(blob)
    old[4] = 1  # a version-1 blob
    with pytest.raises(ValueError, match="^set_state rejected the blob$"):
        a.set_state(bytes(old))
    assert a.get_state() == blob


def test_new_ref_db_seeds_the_detector_only_at_reset():
    a = agc.AGC()
    a.ref_db = -10.0
    p_avg = lambda o: np.frombuffer(o.get_state(), "<f8", 1, 72)[0]  # noqa: E731
    assert p_avg(a) == 1.0
    a.reset()
    assert p_avg(a) == pytest.approx(0.1, rel=1e-15)


@pytest.mark.parametrize("how", [copy.copy, copy.deepcopy, lambda o: pickle.loads(pickle.dumps(o))],
                         ids=["copy", "deepcopy", "pickle"])
def test_a_copy_of_an_attached_loop_is_detached_and_continues_alike(how):
    a, t = configured(8), telemetry.Telemetry()
    a.set_telemetry(t, "orig")
    dup = how(a)
    t.read()
    x = noisy(64, seed=2)
    np.testing.assert_array_equal(dup.steps(x), a.steps(x))
    # Only the original reported its 8 chunks.
    assert t.read().size == 16 and t.probes()[0][2] == 8
    assert repr(dup) == repr(a)


@pytest.mark.parametrize("attr,value", [("decim", -1), ("gain_update_period", 2**64 + 3)])
def test_integer_settings_wrap_modulo_2_64(attr, value):
    a = agc.AGC()
    setattr(a, attr, value)
    assert getattr(a, attr) == value % 2**64
    a.steps(noisy(20))
    a.step(1j)
    with pytest.raises(TypeError):
        setattr(a, attr, 1.5)
