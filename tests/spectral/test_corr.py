"""Correlators against a NumPy reference of the integrated circular cross-correlation."""

import numpy as np
import pytest

from korvana import spectral


def c64(shape, seed):
    r = np.random.default_rng(seed)
    return (r.standard_normal(shape) + 1j * r.standard_normal(shape)).astype(np.complex64)


def ref_map_1d(frames, ref):
    """sum_d ifft(fft(x_d) * conj(fft(ref))) / n, in double precision."""
    fr = np.conj(np.fft.fft(ref.astype(np.complex128)))
    return sum(np.fft.ifft(np.fft.fft(x.astype(np.complex128)) * fr) for x in frames)


def ref_map_2d(frames, ref):
    fr = np.conj(np.fft.fft2(ref.astype(np.complex128)))
    return sum(np.fft.ifft2(np.fft.fft2(x.astype(np.complex128)) * fr) for x in frames)


def direct_map_1d(x, ref):
    """c[m] = sum_j x[(j + m) mod n] conj(ref[j]), written out."""
    n = len(ref)
    return np.array([np.sum(np.roll(x, -m) * np.conj(ref)) for m in range(n)])


def interpolate(spec_map_native, n_out):
    """Band-limited interpolation of a native map: its spectrum padded to n_out."""
    n = len(spec_map_native)
    if n_out == n:
        return np.asarray(spec_map_native)
    s = np.fft.fft(spec_map_native)
    p = np.zeros(n_out, complex)
    h = n // 2
    p[: h + 1] = s[: h + 1]
    p[n_out - n + h + 1:] = s[h + 1:]
    if n % 2 == 0:
        p[h] = s[h] / 2
        p[n_out - h] = s[h] / 2
    return np.fft.ifft(p) * n_out / n


def close(a, b, scale):
    np.testing.assert_allclose(a, b, atol=2e-5 * scale, rtol=0)


class TestCorr:
    @pytest.mark.parametrize("n, dwell", [(4, 1), (48, 3), (1000, 2), (17, 1)])
    def test_map_matches_numpy_over_the_dwell(self, n, dwell):
        ref = c64(n, 1)
        frames = [c64(n, 10 + d) for d in range(dwell)]
        c = spectral.Corr(ref, dwell=dwell)
        for x in frames[:-1]:
            assert c.execute(x) is None
        got = c.execute(frames[-1])
        want = ref_map_1d(frames, ref)
        close(got, want, n * dwell)
        assert c.count == 0

    def test_direct_sum_convention(self):
        ref = c64(12, 2)
        x = c64(12, 3)
        close(spectral.Corr(ref).execute(x), direct_map_1d(x, ref), 12)

    @pytest.mark.parametrize("shift", [0, 1, 7])
    def test_shifted_reference_peaks_at_its_shift(self, shift):
        ref = c64(16, 4)
        m = spectral.Corr(ref).execute(np.roll(ref, shift))
        assert int(np.argmax(abs(m))) == shift

    def test_known_case_dwell_two(self):
        c = spectral.Corr(np.array([1, 0, 0, 0], np.complex64), dwell=2)
        assert c.execute(np.ones(4, np.complex64)) is None
        np.testing.assert_allclose(c.execute(np.ones(4, np.complex64)), [2, 2, 2, 2], atol=1e-6)

    @pytest.mark.parametrize("n, n_out", [(16, 32), (15, 45), (16, 64), (10, 13)])
    def test_interpolated_map(self, n, n_out):
        ref, x = c64(n, 5), c64(n, 6)
        native = spectral.Corr(ref).execute(x)
        fine = spectral.Corr(ref, n_out=n_out).execute(x)
        assert fine.shape == (n_out,)
        close(fine, interpolate(ref_map_1d([x], ref), n_out), n)
        if n_out % n == 0:
            close(fine[:: n_out // n], native, n)

    def test_interpolation_keeps_the_peak_height(self):
        ref = c64(32, 7)
        fine = spectral.Corr(ref, n_out=64).execute(np.roll(ref, 3))
        peak = np.sum(abs(ref.astype(complex)) ** 2)
        assert int(np.argmax(abs(fine))) == 6
        assert abs(abs(fine[6]) - peak) < 1e-4 * peak

    def test_short_frame_refused_and_nothing_integrated(self):
        c = spectral.Corr(c64(8, 1), dwell=2)
        with pytest.raises(ValueError, match=r"^x has 7 elements, need >= 8$"):
            c.execute(c64(7, 2))
        assert c.count == 0

    @pytest.mark.parametrize("kw", [dict(dwell=0), dict(n_out=7)])
    def test_refusals(self, kw):
        with pytest.raises(MemoryError, match="^corr_create returned NULL$"):
            spectral.Corr(c64(8, 1), **kw)

    def test_empty_reference_refused(self):
        with pytest.raises(MemoryError, match="^corr_create returned NULL$"):
            spectral.Corr(np.zeros(0, np.complex64))

    def test_blob_with_count_one_dumps_after_one_more_frame(self):
        ref = c64(8, 1)
        a = spectral.Corr(ref, dwell=2)
        x1, x2 = c64(8, 2), c64(8, 3)
        a.execute(x1)
        b = spectral.Corr(ref, dwell=2)
        b.set_state(a.get_state())
        assert b.count == 1
        np.testing.assert_array_equal(b.execute(x2), a.execute(x2))

    def test_extra_input_is_ignored_and_out_untouched_without_dump(self):
        ref = c64(8, 1)
        x = c64(20, 2)
        c = spectral.Corr(ref, dwell=2)
        out = np.full(20, 7, np.complex64)
        assert c.execute(x, out=out) is None
        assert np.all(out == 7)
        res = c.execute(x, out=out)
        close(res, ref_map_1d([x[:8], x[:8]], ref), 16)


class TestCorr2D:
    @pytest.mark.parametrize("ny, nx, dwell", [(4, 4, 1), (3, 5, 2), (16, 16, 1), (8, 6, 3)])
    def test_map_matches_numpy(self, ny, nx, dwell):
        ref = c64((ny, nx), 1)
        frames = [c64((ny, nx), 10 + d) for d in range(dwell)]
        c = spectral.Corr2D(ref, dwell=dwell)
        for x in frames[:-1]:
            assert c.execute(x) is None
        got = c.execute(frames[-1])
        close(got, ref_map_2d(frames, ref).ravel(), ny * nx * dwell)

    @pytest.mark.parametrize("ny, nx, ny_out, nx_out", [(4, 4, 8, 8), (3, 4, 6, 4), (4, 6, 4, 12),
                                                         (5, 5, 7, 9)])
    def test_interpolated_grid(self, ny, nx, ny_out, nx_out):
        ref, x = c64((ny, nx), 2), c64((ny, nx), 3)
        got = spectral.Corr2D(ref, ny_out=ny_out, nx_out=nx_out).execute(x)
        assert got.shape == (ny_out * nx_out,)
        m = ref_map_2d([x], ref)
        # Separable padding: rows then columns, each as the 1-D rule.
        rows = np.array([interpolate(r, nx_out) for r in m])
        want = np.array([interpolate(col, ny_out) for col in rows.T]).T
        close(got.reshape(ny_out, nx_out), want, ny * nx)
        if ny_out % ny == 0 and nx_out % nx == 0:
            close(got.reshape(ny_out, nx_out)[:: ny_out // ny, :: nx_out // nx], m, ny * nx)

    def _row_ref(self, ny, nx):
        ref = np.zeros((ny, nx), np.complex64)
        ref[0] = c64(nx, 4)
        return ref

    @pytest.mark.parametrize("nx_out", [0, 16])
    def test_single_row_shortcut_equals_full_map(self, nx_out):
        ref = self._row_ref(5, 8)
        frames = [c64((5, 8), 5), c64((5, 8), 6)]
        c = spectral.Corr2D(ref, dwell=2, nx_out=nx_out)
        c.execute(frames[0])
        got = c.execute(frames[1]).reshape(5, -1)
        m = ref_map_2d(frames, ref)
        if nx_out:
            m = np.array([interpolate(r, nx_out) for r in m])
        close(got, m, 80)

    @pytest.mark.parametrize("col", [0, 3, 7])
    def test_single_lag_equals_that_column_of_the_full_map(self, col):
        ref = self._row_ref(5, 8)
        frames = [c64((5, 8), 7), c64((5, 8), 8)]
        c = spectral.Corr2D(ref, dwell=2, col_out=col)
        assert c.execute_max_out() == 5 and c.n_out == 5
        assert c.execute(frames[0]) is None
        got = c.execute(frames[1])
        close(got, ref_map_2d(frames, ref)[:, col], 80)

    def test_known_case_dwell_two(self):
        c = spectral.Corr2D(np.array([[1, 0], [0, 0]], np.complex64), dwell=2)
        assert c.execute(np.ones((2, 2), np.complex64)) is None
        np.testing.assert_allclose(c.execute(np.ones(4, np.complex64)), [2, 2, 2, 2], atol=1e-6)

    def _full_ref(self):
        ref = self._row_ref(3, 4)
        ref[1, 2] = 1
        return ref

    @pytest.mark.parametrize("make", [
        lambda s: spectral.Corr2D(s._full_ref(), col_out=1),          # second row non-zero
        lambda s: spectral.Corr2D(s._row_ref(3, 4), col_out=4),       # col_out = nx
        lambda s: spectral.Corr2D(s._row_ref(3, 4), col_out=0, nx_out=8),
        lambda s: spectral.Corr2D(s._row_ref(3, 4), col_out=0, ny_out=6),
        lambda s: spectral.Corr2D(s._row_ref(3, 4), dwell=0),
        lambda s: spectral.Corr2D(s._row_ref(3, 4), ny_out=2),
        lambda s: spectral.Corr2D(s._row_ref(3, 4), nx_out=3),
        lambda s: spectral.Corr2D(np.zeros((0, 4), np.complex64)),
    ])
    def test_creation_refusals(self, make):
        with pytest.raises(MemoryError, match="^corr2d_create returned NULL$"):
            make(self)

    def test_nan_outside_row_zero_counts_as_non_zero(self):
        ref = self._row_ref(3, 4)
        ref[2, 1] = np.nan
        with pytest.raises(MemoryError, match="^corr2d_create returned NULL$"):
            spectral.Corr2D(ref, col_out=0)

    @pytest.mark.parametrize("ref", [np.ones(4, np.complex64), np.ones((2, 2, 2), np.complex64)])
    def test_reference_must_be_2d(self, ref):
        with pytest.raises(ValueError, match=r"^ref must be a 2-D \(ny, nx\) array$"):
            spectral.Corr2D(ref)

    def test_short_frame_refused(self):
        c = spectral.Corr2D(c64((3, 4), 1))
        with pytest.raises(ValueError, match=r"^x has 11 elements, need >= 12$"):
            c.execute(c64(11, 2))
        assert c.count == 0

    def test_pickle_keeps_the_2d_reference(self):
        import pickle
        ref = c64((1, 6), 3)
        c = spectral.Corr2D(ref, dwell=2)
        c.execute(c64(6, 4))
        c2 = pickle.loads(pickle.dumps(c))
        assert (c2.ny, c2.nx, c2.count) == (1, 6, 1)
        x = c64(6, 5)
        np.testing.assert_array_equal(c.execute(x), c2.execute(x))
