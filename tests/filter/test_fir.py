"""filter.FIR against scipy.signal.lfilter, streamed in blocks, and resumed from blobs."""

import numpy as np
import pytest
from scipy import signal

from korvana import filter


def _c64(n, seed):
    r = np.random.default_rng(seed)
    return (r.standard_normal(n) + 1j * r.standard_normal(n)).astype(np.complex64)


def _taps(n, real, seed=7):
    r = np.random.default_rng(seed)
    h = r.standard_normal(n)
    if real:
        return h.astype(np.float32)
    return (h + 1j * r.standard_normal(n)).astype(np.complex64)


def _close(y, x, h):
    """y equals the filter's exact output up to float32 rounding of the sums."""
    ref = signal.lfilter(h.astype(np.complex128), 1.0, x.astype(np.complex128))
    bound = np.convolve(np.abs(x).astype(np.float64), np.abs(h).astype(np.float64))[: x.size]
    err = np.abs(y - ref)
    assert np.all(err <= 4e-6 * np.sqrt(h.size) * bound + 1e-30), float(np.max(err / (bound + 1e-30)))


# Tap counts around the register-block sizes of every kernel build (16, 24, 32, 64).
TAP_COUNTS = [1, 2, 3, 8, 15, 16, 17, 24, 33, 64, 65, 256]


@pytest.mark.parametrize("real", [True, False], ids=["real", "complex"])
@pytest.mark.parametrize("n", TAP_COUNTS)
def test_one_call_matches_lfilter(n, real):
    h = _taps(n, real)
    x = _c64(1000 + n, seed=n)
    f = filter.FIR(h)
    assert f.is_real == real and f.num_taps == n
    _close(f.execute(x), x, h)


@pytest.mark.parametrize("real", [True, False], ids=["real", "complex"])
@pytest.mark.parametrize("n", [1, 5, 64, 300])
def test_random_blocks_equal_one_call(n, real):
    h = _taps(n, real)
    x = _c64(20000, seed=3)
    whole = filter.FIR(h).execute(x)
    f = filter.FIR(h)
    rng = np.random.default_rng(n)
    parts, i = [], 0
    while i < x.size:
        # Blocks shorter than the delay line, around the block sizes, and past the
        # internal pass length.
        k = int(rng.choice([0, 1, 2, n - 2 if n > 2 else 1, 63, 64, 65, 1000, 5000]))
        parts.append(f.execute(x[i : i + k]))
        i += k
    streamed = np.concatenate(parts)
    assert streamed.shape == whole.shape
    # The same kernel sums the same way whatever the block boundaries.
    np.testing.assert_array_equal(streamed, whole)
    _close(streamed, x, h)


@pytest.mark.parametrize("real", [True, False], ids=["real", "complex"])
def test_blob_continues_in_a_twin(real):
    h = _taps(40, real)
    a, b = filter.FIR(h), filter.FIR(h)
    a.execute(_c64(77, seed=1))
    b.execute(_c64(5, seed=2))  # a different history, overwritten by the blob
    blob = a.get_state()
    assert len(blob) == 8 + 8 * 40 and int.from_bytes(blob[8:12], "little") == len(blob)
    assert blob[:4] == b"FIR_"
    b.set_state(blob)
    x = _c64(500, seed=4)
    np.testing.assert_array_equal(a.execute(x), b.execute(x))


def test_blob_holds_the_last_inputs_oldest_first():
    f = filter.FIR(np.ones(4, np.float32))
    f.execute(np.array([1, 2, 3, 4, 5], np.complex64) * (1 + 1j))
    delay = np.frombuffer(f.get_state()[16:], np.complex64)
    np.testing.assert_array_equal(delay, np.array([3, 4, 5]) * (1 + 1j))
    f.execute(np.array([6j], np.complex64))  # shorter than the delay line
    delay = np.frombuffer(f.get_state()[16:], np.complex64)
    np.testing.assert_array_equal(delay, [4 + 4j, 5 + 5j, 6j])


def test_three_tap_example_in_one_call_and_sample_by_sample():
    taps = np.array([0.25, 0.5, 0.25], np.complex64)
    np.testing.assert_array_equal(filter.FIR(taps).execute([1, 0, 0]), [0.25, 0.5, 0.25])
    f = filter.FIR(taps)
    got = [f.execute([v])[0] for v in (1, 0, 0)]
    np.testing.assert_array_equal(got, [0.25, 0.5, 0.25])


def test_reset_behaves_like_a_new_filter():
    h = _taps(9, True)
    x = _c64(100, seed=5)
    f = filter.FIR(h)
    f.execute(_c64(50, seed=6))
    f.reset()
    np.testing.assert_array_equal(f.execute(x), filter.FIR(h).execute(x))


def test_one_tap_scales_every_sample_and_has_a_header_only_blob():
    f = filter.FIR([2 - 1j])
    x = _c64(10, seed=1)
    np.testing.assert_allclose(f.execute(x), x * (2 - 1j), rtol=1e-6)
    assert f.state_bytes() == 16 and len(f.get_state()) == 16


def test_float64_taps_build_a_complex_filter_with_the_same_results():
    h = _taps(21, True)
    x = _c64(300, seed=2)
    real, cplx = filter.FIR(h), filter.FIR(h.astype(np.float64))
    assert real.is_real and not cplx.is_real
    np.testing.assert_allclose(real.execute(x), cplx.execute(x), rtol=1e-5, atol=1e-5)


@pytest.mark.parametrize("taps", [[1, 2, 3], [1.5, -2.0], np.array([1, 2], np.int16),
                                  np.array([1 + 1j], np.complex128)])
def test_other_tap_types_are_converted_to_complex64(taps):
    f = filter.FIR(taps)
    assert not f.is_real
    h = np.asarray(taps, np.complex128)
    np.testing.assert_allclose(f.execute(np.eye(1, h.size, dtype=np.complex64).ravel()), h, rtol=1e-6)


def test_empty_x_returns_empty_and_keeps_the_delay_line():
    f = filter.FIR(_taps(5, True))
    f.execute(_c64(7, seed=1))
    before = f.get_state()
    y = f.execute(np.zeros(0, np.complex64))
    assert y.dtype == np.complex64 and y.size == 0
    assert f.get_state() == before


def test_larger_out_holds_the_block_at_its_start():
    f = filter.FIR(np.ones(2, np.float32))
    out = np.full(6, 9 + 9j, np.complex64)
    y = f.execute([1, 2, 3], out=out)
    np.testing.assert_array_equal(y, [1, 3, 5])
    np.testing.assert_array_equal(out[3:], [9 + 9j] * 3)


def test_in_place_filtering_equals_a_fresh_output():
    h = _taps(70, False)
    x = _c64(9000, seed=8)
    ref = filter.FIR(h).execute(x)
    buf = x.copy()
    filter.FIR(h).execute(buf, out=buf)
    np.testing.assert_array_equal(buf, ref)


@pytest.mark.parametrize("taps,exc,msg", [
    (np.ones((2, 3), np.float32), ValueError, "taps must be one-dimensional"),
    (1.0, ValueError, "taps must be one-dimensional"),
    ([], MemoryError, "fir_create returned NULL"),
    (np.zeros(0, np.float32), MemoryError, "fir_create returned NULL"),
])
def test_refused_taps(taps, exc, msg):
    with pytest.raises(exc, match=msg):
        filter.FIR(taps)


def test_pickled_filter_keeps_its_taps_and_delay_line():
    import pickle

    for h in (_taps(6, True), _taps(6, False)):
        f = filter.FIR(h)
        f.execute(_c64(10, seed=1))
        g = pickle.loads(pickle.dumps(f))
        assert g.is_real == f.is_real
        x = _c64(20, seed=2)
        np.testing.assert_array_equal(f.execute(x), g.execute(x))
