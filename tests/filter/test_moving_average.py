"""filter.MovingAverage against a plain convolution, sample-by-sample against blocks."""

import numpy as np
import pytest

from korvana import filter


def _c64(n, seed):
    r = np.random.default_rng(seed)
    return (r.standard_normal(n) + 1j * r.standard_normal(n)).astype(np.complex64)


def _reference(x, length, gain):
    """gain * (sum of the last len inputs) / len, the window filling from zeros."""
    return np.convolve(x.astype(np.complex128), np.ones(length))[: x.size] * gain / length


@pytest.mark.parametrize("length", [1, 2, 3, 7, 16, 63, 64])
def test_matches_convolution_including_the_ramp_in(length):
    x = _c64(3000, seed=length)
    got = filter.MovingAverage(len=length, gain=1.5).steps(x)
    np.testing.assert_allclose(got, _reference(x, length, 1.5), rtol=0, atol=2e-5)


def test_gain_change_mid_stream_scales_only_later_outputs():
    x = _c64(400, seed=1)
    m = filter.MovingAverage(len=8)
    first = m.steps(x[:150])
    m.gain = -2.5
    assert m.gain == -2.5
    second = m.steps(x[150:])
    ref = _reference(x, 8, 1.0)
    np.testing.assert_allclose(first, ref[:150], atol=2e-5)
    np.testing.assert_allclose(second, -2.5 * ref[150:], atol=5e-5)


@pytest.mark.parametrize("length", [1, 5, 64])
def test_steps_in_random_blocks_equal_step_by_step(length):
    x = _c64(700, seed=2)
    a, b = filter.MovingAverage(len=length, gain=0.7), filter.MovingAverage(len=length, gain=0.7)
    singles = np.array([a.step(complex(v)) for v in x], np.complex64)
    rng = np.random.default_rng(length)
    parts, i = [], 0
    while i < x.size:
        k = int(rng.integers(0, 3 * length + 2))
        parts.append(b.steps(x[i : i + k]))
        i += k
    np.testing.assert_array_equal(np.concatenate(parts), singles)
    assert a.get_state() == b.get_state()


@pytest.mark.parametrize("length,inputs,expected", [
    (2, [1, 1, 1], [0.5, 1.0, 1.0]),
    (3, [1, 1, 1, 1, 1], [1 / 3, 2 / 3, 1, 1, 1]),
    (2, [1, 3, 3], [0.5, 2.0, 3.0]),
])
def test_small_windows(length, inputs, expected):
    m = filter.MovingAverage(length)
    np.testing.assert_allclose(m.steps(inputs), expected, rtol=1e-6)
    m2 = filter.MovingAverage(length)
    np.testing.assert_allclose([m2.step(v) for v in inputs], expected, rtol=1e-6)


def test_reset_empties_the_window():
    m = filter.MovingAverage(2)
    m.steps([5, 5, 5])
    m.reset()
    assert m.step(1) == 0.5
    assert m.len == 2


def test_len_one_returns_gain_times_x():
    x = _c64(50, seed=3)
    # sum = previous + (x - previous) rounds in float32, so x comes back to within it.
    np.testing.assert_allclose(filter.MovingAverage(1, gain=3.0).steps(x), 3 * x, rtol=0, atol=4e-6 * 8)


@pytest.mark.parametrize("length", [0, 65, 1 << 40])
def test_window_lengths_outside_1_to_64_are_refused(length):
    with pytest.raises(MemoryError, match="^boxcar_create returned NULL$"):
        filter.MovingAverage(len=length)


def test_step_takes_complex_float_and_int():
    m = filter.MovingAverage(1)
    assert m.step(2) == 2 and m.step(1.5) == 1.5 and m.step(1 - 2j) == 1 - 2j
    with pytest.raises(TypeError):
        m.step("1")


def test_blob_carries_len_and_gain():
    a = filter.MovingAverage(len=5, gain=2.0)
    a.steps(_c64(12, seed=4))
    b = filter.MovingAverage(len=9, gain=1.0)
    assert a.state_bytes() == b.state_bytes() == 576
    b.set_state(a.get_state())
    assert (b.len, b.gain) == (5, 2.0)
    x = _c64(40, seed=5)
    np.testing.assert_array_equal(a.steps(x), b.steps(x))


@pytest.mark.parametrize("field,value", [("len", 0), ("len", 65), ("pos", 5), ("pos", 1 << 63)])
def test_blob_with_bad_len_or_pos_is_refused_unchanged(field, value):
    m = filter.MovingAverage(len=5)
    m.steps(_c64(3, seed=6))
    before = m.get_state()
    blob = bytearray(before)
    offset = 16 if field == "len" else 24
    blob[offset : offset + 8] = value.to_bytes(8, "little")
    with pytest.raises(ValueError, match="^set_state rejected the blob$"):
        m.set_state(bytes(blob))
    assert m.get_state() == before


def test_out_must_match_the_input_length():
    m = filter.MovingAverage(3)
    with pytest.raises(ValueError, match=r"^out length 5 != input length 4$"):
        m.steps(np.ones(4, np.complex64), out=np.empty(5, np.complex64))
    with pytest.raises(TypeError, match="^out must be a writable, C-contiguous ndarray"):
        m.steps(np.ones(4, np.complex64), out=np.empty(4, np.complex128))
    out = np.empty(4, np.complex64)
    assert m.steps(np.ones(4, np.complex64), out=out) is out


def test_in_place_steps_equal_fresh_output():
    x = _c64(200, seed=7)
    ref = filter.MovingAverage(6).steps(x)
    buf = x.copy()
    filter.MovingAverage(6).steps(buf, out=buf)
    np.testing.assert_array_equal(buf, ref)
