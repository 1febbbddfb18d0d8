"""filter.design_lowpass: lengths, betas, scipy.signal.firwin, measured stopband, refusals."""

import math

import numpy as np
import pytest
from scipy import signal

from korvana import filter


def _length(fpass, fstop, atten_db):
    """Kaiser's estimate, written out: trunc(t) made odd, plus one, made odd."""
    t = (atten_db - 8.0) / ((fstop - fpass) / 2 * 2.285 * 2 * math.pi) + 1.0
    return ((int(t) | 1) + 1) | 1


def _beta(a):
    if a > 50:
        return 0.1102 * (a - 8.7)
    if a >= 21:
        return 0.5842 * (a - 21) ** 0.4 + 0.07886 * (a - 21)
    return 0.0


def _stopband_db(taps, fstop):
    """Peak response from fstop to Nyquist, in dB relative to the DC gain."""
    w, h = signal.freqz(taps.astype(np.float64), worN=1 << 15)
    stop = np.abs(h[w / np.pi >= fstop])
    return 20 * np.log10(np.max(stop) / abs(np.sum(taps, dtype=np.float64)))


DESIGNS = [
    # fpass, fstop, atten_db, length, beta (the known cases)
    (0.4, 0.6, 60.0, 39, 5.65326),
    (0.2, 0.3, 80.0, 103, None),
    (0.1, 0.2, 40.0, 47, None),
    (0.25, 0.35, 20.0, 19, 0.0),
    (0.05, 0.08, 100.0, None, None),
    (0.6, 0.9, 30.0, None, None),
    (0.3, 0.32, 50.0, None, None),
    (0.01, 0.99, 9.0, None, None),
]


@pytest.mark.parametrize("fpass,fstop,atten,length,beta", DESIGNS)
def test_length_beta_and_firwin(fpass, fstop, atten, length, beta):
    taps = filter.design_lowpass(fpass, fstop, atten)
    assert taps.dtype == np.float32 and taps.ndim == 1
    n = _length(fpass, fstop, atten)
    assert taps.size == n and n % 2 == 1
    if length is not None:
        assert n == length
    if beta is not None:
        assert _beta(atten) == pytest.approx(beta, abs=1e-5)
    ref = signal.firwin(n, (fpass + fstop) / 2, window=("kaiser", _beta(atten)), scale=False)
    np.testing.assert_allclose(taps, ref, rtol=0, atol=2e-7 * max(1.0, np.max(np.abs(ref))))
    np.testing.assert_array_equal(taps, taps[::-1])
    assert taps[n // 2] == np.float32((fpass + fstop) / 2)
    assert filter.FIR(taps).is_real


@pytest.mark.parametrize("fpass,fstop,atten", [d[:3] for d in DESIGNS])
def test_measured_stopband_reaches_the_asked_attenuation(fpass, fstop, atten):
    taps = filter.design_lowpass(fpass, fstop, atten)
    assert _stopband_db(taps, fstop) <= -(atten - 1.0)


def test_length_estimate_falls_short_by_at_most_three_db():
    # Kaiser's length estimate, truncated, is a little short for some designs: the
    # worst over this grid misses the asked attenuation by 2.9 dB (21 dB, where the
    # window is rectangular); about half the designs miss it, most by under 1 dB.
    short = []
    for fpass in (0.05, 0.1, 0.2, 0.4, 0.6):
        for width in (0.02, 0.05, 0.1, 0.2):
            for atten in (21.0, 30.0, 50.0, 70.0, 75.0, 90.0):
                taps = filter.design_lowpass(fpass, fpass + width, atten)
                short.append(_stopband_db(taps, fpass + width) + atten)
    assert max(short) < 3.0
    assert np.mean(np.array(short) < 1.0) >= 0.75


def test_defaults():
    np.testing.assert_array_equal(filter.design_lowpass(), filter.design_lowpass(0.4, 0.6, 60.0))
    np.testing.assert_array_equal(filter.design_lowpass(fstop=0.6, atten_db=60.0, fpass=0.4),
                                  filter.design_lowpass())


NAN, INF = float("nan"), float("inf")


@pytest.mark.parametrize("args,words", [
    ((NAN, 0.6, 60.0), ["finite", "fpass=nan"]),
    ((0.4, INF, 60.0), ["finite", "fstop=inf"]),
    ((0.4, 0.6, -INF), ["finite", "atten_db=-inf"]),
    ((0.0, 0.6, 60.0), ["fpass must be > 0", "fpass=0.0"]),
    ((-0.2, 0.6, 60.0), ["fpass must be > 0", "fpass=-0.2"]),
    ((0.4, 0.4, 60.0), ["fstop must be > fpass", "fpass=0.4, fstop=0.4"]),
    ((0.4, 0.3, 60.0), ["fstop must be > fpass", "fstop=0.3"]),
    ((0.4, 0.6, 8.0), ["atten_db must be > 8", "atten_db=8.0"]),
    ((0.4, 0.6, -20.0), ["atten_db must be > 8", "atten_db=-20.0"]),
    ((0.4, 0.4 + 1e-6, 60.0), ["needs more than 1048576 taps", "fstop=0.400001"]),
    ((0.1, 0.1 + 1e-15, 60.0), ["needs more than 1048576 taps"]),
    ((0.4, 0.6, 1e300), ["needs more than 1048576 taps", "atten_db=1e+300"]),
])
def test_unusable_arguments_are_refused(args, words):
    with pytest.raises(ValueError) as e:
        filter.design_lowpass(*args)
    msg = str(e.value)
    assert msg.startswith("design_lowpass: ")
    for w in words:
        assert w in msg, msg


def test_longest_accepted_design_is_at_most_two_to_the_twenty_taps():
    # A transition band just wide enough for 2**20 - 1 taps.
    width = (60.0 - 8.0) / ((2**20 - 4) * 2.285 * 2 * math.pi) * 2
    taps = filter.design_lowpass(0.4, 0.4 + width, 60.0)
    assert taps.size <= 2**20 and taps.size == _length(0.4, 0.4 + width, 60.0)
