"""Streaming detectors against a plain NumPy frame loop, chunking, noise modes and blobs."""

import gc
import pickle

import numpy as np
import pytest

from korvana import spectral

MODES = ["mean", "median", "min", "max"]


def c64(shape, seed, scale=1.0):
    r = np.random.default_rng(seed)
    return (scale * (r.standard_normal(shape) + 1j * r.standard_normal(shape))).astype(np.complex64)


def numpy_detector(stream, ref, dwell=1, lo=0, hi=None, mode="mean", threshold=0.0, cols=None):
    """The frame loop written plainly: (index, peak, noise, stat) per reported dump."""
    n = ref.size
    hi = n - 1 if hi is None else min(hi, n - 1)
    lo = min(lo, n - 1)
    lo, hi = min(lo, hi), max(lo, hi)
    fr = np.conj(np.fft.fft(ref.ravel().astype(np.complex128)))
    if cols is not None:
        fr = np.conj(np.fft.fft2(ref.astype(np.complex128))).ravel()
    out, acc, k = [], 0, 0
    for f in range(len(stream) // n):
        x = stream[f * n:(f + 1) * n].astype(np.complex128)
        spec = np.fft.fft2(x.reshape(ref.shape)).ravel() if cols is not None else np.fft.fft(x)
        acc = acc + spec * fr
        k += 1
        if k < dwell:
            continue
        m = (np.fft.ifft2(acc.reshape(ref.shape)).ravel() if cols is not None else np.fft.ifft(acc))
        acc, k = 0, 0
        mag = np.abs(m)
        i = int(np.argmax(mag))
        r = mag[lo:hi + 1]
        noise = {"mean": r.mean(), "median": np.sort(r)[len(r) // 2], "min": r.min(),
                 "max": r.max()}[mode]
        stat = mag[i] / noise if noise > 0 else 0.0
        if threshold == 0 or stat > threshold:
            out.append((i, mag[i], noise, stat))
    return out


def assert_matches(hits, want, cols=None):
    assert len(hits) == len(want)
    for h, w in zip(hits, want):
        if cols is None:
            assert h[0] == w[0]
        else:
            assert (h[0], h[1]) == divmod(w[0], cols)
        np.testing.assert_allclose(h[-3:], w[1:], rtol=2e-4)


def stream_with_hits(ref, offsets, length, noise=0.1, seed=0):
    s = c64(length, seed, noise)
    for o in offsets:
        s[o:o + ref.size] += ref.ravel()
    return s


def chunked(d, stream, sizes):
    hits, i, j = [], 0, 0
    while i < len(stream):
        step = sizes[j % len(sizes)]
        hits += d.push(stream[i:i + step])
        i += step
        j += 1
    return hits


REF = c64(64, 1)
# Hits at frame-aligned and misaligned offsets; frames are 64 samples.
STREAM = stream_with_hits(REF, [0, 64 * 3 + 17, 64 * 7 + 40, 64 * 12 + 5], 64 * 20 + 30)


class TestAgainstNumpy:
    @pytest.mark.parametrize("mode", MODES)
    @pytest.mark.parametrize("dwell", [1, 3])
    def test_every_mode_and_dwell_reports_as_numpy(self, mode, dwell):
        d = spectral.CorrDetector(REF, dwell=dwell, noise_lo=2, noise_hi=60, noise_mode=mode)
        assert_matches(d.push(STREAM), numpy_detector(STREAM, REF, dwell, 2, 60, mode))

    def test_threshold_reports_only_the_strong_maps(self):
        want = numpy_detector(STREAM, REF, threshold=6.0)
        assert 1 <= len(want) < len(STREAM) // 64
        d = spectral.CorrDetector(REF, threshold=6.0)
        assert_matches(d.push(STREAM), want)

    @pytest.mark.parametrize("sizes", [[1], [3, 7, 1], [64], [63, 65], [5000], [700, 1, 2]])
    def test_any_chunking_gives_the_one_push_detections(self, sizes):
        one = spectral.CorrDetector(REF, dwell=2, noise_mode="median").push(STREAM)
        d = spectral.CorrDetector(REF, dwell=2, noise_mode="median")
        assert chunked(d, STREAM, sizes) == one

    def test_more_than_64_detections_are_all_returned(self):
        ref = np.zeros(8, np.complex64)
        ref[0] = 1
        x = c64(8 * 300, 4)
        d = spectral.CorrDetector(ref)
        hits = d.push(x)
        assert len(hits) == 300
        assert_matches(hits, numpy_detector(x, ref))
        # Larger than the ring too, in one push.
        big = c64(8 * 1000, 5)
        assert len(spectral.CorrDetector(ref).push(big)) == 1000


class TestMeasurements:
    def _impulse(self, **kw):
        ref = np.zeros(8, np.complex64)
        ref[0] = 1
        return spectral.CorrDetector(ref, **kw)

    def test_known_case(self):
        d = self._impulse(noise_lo=1, noise_hi=7)
        assert (d.n, d.dwell, d.ring_cap) == (8, 1, 512)
        (hit,) = d.push(np.ones(8, np.complex64))
        assert hit[0] == 0
        np.testing.assert_allclose(hit[1:], [1, 1, 1], rtol=1e-6)

    def test_dwell_two_waits_a_frame(self):
        d = self._impulse(dwell=2)
        assert d.push(np.ones(8, np.complex64)) == [] and d.count == 1
        assert len(d.push(np.ones(8, np.complex64))) == 1 and d.count == 0

    def _stat_two(self, threshold):
        # Map magnitudes [2, 1, 1, ...]: peak 2, mean noise over 1..7 is 1, stat exactly 2.
        d = self._impulse(noise_lo=1, noise_hi=7, threshold=threshold)
        x = np.ones(8, np.complex64)
        x[0] = 2
        return d.push(x)

    @pytest.mark.parametrize("threshold, reported", [(2.0, False), (1.999, True), (0.5, True),
                                                     (float("nan"), False), (0.0, True)])
    def test_threshold_is_strict(self, threshold, reported):
        hits = self._stat_two(threshold)
        assert bool(hits) == reported
        if hits:
            assert hits[0][0] == 0 and hits[0][3] == pytest.approx(2.0, rel=1e-6)

    def test_median_is_the_upper_middle_value(self):
        # Map of an impulse reference is the frame itself: magnitudes 9, 4, 1, 3, 2, ...
        d = self._impulse(noise_lo=1, noise_hi=4, noise_mode="median")
        x = np.array([9, 4, 1, 3, 2, 0, 0, 0], np.complex64)
        (hit,) = d.push(x)
        assert hit[2] == pytest.approx(3.0, rel=1e-6)

    def test_zero_noise_gives_statistic_zero(self):
        # An all-zero frame: every magnitude is exactly 0, the lowest index wins the tie.
        d = self._impulse(noise_lo=1, noise_hi=7)
        assert d.push(np.zeros(8, np.complex64)) == [(0, 0.0, 0.0, 0.0)]
        assert self._impulse(threshold=0.5).push(np.zeros(8, np.complex64)) == []

    @pytest.mark.parametrize("lo, hi, want", [(5, 2, (2, 5)), (0, 100, (0, 7)), (100, 200, (7, 7))])
    def test_noise_range_is_clamped_and_ordered(self, lo, hi, want):
        d = self._impulse(noise_lo=lo, noise_hi=hi)
        assert (d.noise_lo, d.noise_hi) == want

    def test_unknown_noise_mode(self):
        with pytest.raises(ValueError, match="^noise_mode must be one of \"mean\", \"median\", "
                                             "\"min\", \"max\", got 'avg'$"):
            self._impulse(noise_mode="avg")

    @pytest.mark.parametrize("cls, ref, msg", [
        (spectral.CorrDetector, np.ones(8, np.complex64), "detector_create returned NULL"),
        (spectral.CorrDetector2D, np.ones((2, 4), np.complex64), "detector2d_create returned NULL"),
    ])
    def test_dwell_zero_refused(self, cls, ref, msg):
        with pytest.raises(MemoryError, match=f"^{msg}$"):
            cls(ref, dwell=0)

    def test_empty_reference_refused(self):
        with pytest.raises(MemoryError, match="^detector_create returned NULL$"):
            spectral.CorrDetector(np.zeros(0, np.complex64))


class TestDetector2D:
    def test_known_case(self):
        ref = np.zeros((4, 4), np.complex64)
        ref[0, 0] = 1
        d = spectral.CorrDetector2D(ref, noise_lo=1, noise_hi=15)
        (hit,) = d.push(np.ones((4, 4), np.complex64))
        assert hit[:2] == (0, 0)
        np.testing.assert_allclose(hit[2:], [1, 1, 1], rtol=1e-6)

    def test_reference_must_be_2d(self):
        with pytest.raises(ValueError, match="^ref must be a 2-D array$"):
            spectral.CorrDetector2D(np.ones(8, np.complex64))

    @pytest.mark.parametrize("mode", MODES)
    def test_row_col_mapping_against_numpy(self, mode):
        ref = c64((4, 6), 2)
        frames = []
        for k, (dy, dx) in enumerate([(0, 0), (1, 5), (3, 2), (2, 1), (0, 4)]):
            f = c64((4, 6), 10 + k, 0.1) + np.roll(ref, (dy, dx), axis=(0, 1))
            frames.append(f.ravel())
        stream = np.concatenate(frames + [c64(7, 3)])
        d = spectral.CorrDetector2D(ref, noise_lo=3, noise_hi=20, noise_mode=mode)
        hits = chunked(d, stream, [5, 11])
        want = numpy_detector(stream, ref, 1, 3, 20, mode, cols=6)
        assert_matches(hits, want, cols=6)
        assert [h[:2] for h in hits] == [(0, 0), (1, 5), (3, 2), (2, 1), (0, 4)]


class TestStateAndLastCorr:
    def test_blob_restored_mid_frame_continues_identically(self):
        a = spectral.CorrDetector(REF, dwell=3, noise_mode="max")
        head, tail = STREAM[:64 * 4 + 23], STREAM[64 * 4 + 23:]
        a.push(head)
        assert a.count == 1
        b = spectral.CorrDetector(REF, dwell=3, noise_mode="max")
        b.set_state(a.get_state())
        assert b.get_state() == a.get_state()
        assert chunked(b, tail, [9, 100]) == a.push(tail)

    def test_2d_blob_restore_continues_identically(self):
        ref = c64((3, 4), 2)
        x = c64(12 * 9 + 5, 3)
        a = spectral.CorrDetector2D(ref, dwell=2)
        a.push(x[:31])
        b = pickle.loads(pickle.dumps(a))
        assert b.push(x[31:]) == a.push(x[31:])

    def test_waiting_count_above_ring_cap_is_refused(self):
        d = spectral.CorrDetector(np.ones(8, np.complex64))
        d.push(np.ones(5, np.complex64))
        blob = bytearray(d.get_state())
        f_at = 16 + (24 + 8 * 8)
        assert int.from_bytes(blob[f_at:f_at + 8], "little") == 5
        blob[f_at:f_at + 8] = (d.ring_cap + 1).to_bytes(8, "little")
        with pytest.raises(ValueError, match="^set_state rejected the blob$"):
            d.set_state(bytes(blob))

    def test_blob_layout_sizes(self):
        d = spectral.CorrDetector(np.ones(8, np.complex64))
        assert d.state_bytes() == 48 + (24 + 64) + 8 * 512
        assert d.get_state()[16:20] == b"CORR"
        d2 = spectral.CorrDetector2D(np.ones((2, 4), np.complex64))
        assert d2.state_bytes() == 56 + (24 + 64) + 8 * 512
        assert d2.get_state()[:4] == b"DET2" and d2.get_state()[16:20] == b"CR2D"

    def test_last_corr_shares_the_map_and_follows_dumps(self):
        d = spectral.CorrDetector(REF)
        assert d.last_corr is None
        d.push(STREAM[:64])
        v = d.last_corr
        assert v.base is d and v.shape == (64,) and v.dtype == np.complex64
        np.testing.assert_allclose(v, np.fft.ifft(np.fft.fft(STREAM[:64]) *
                                                  np.conj(np.fft.fft(REF))), atol=1e-4)
        d.push(STREAM[64:128])
        assert np.shares_memory(v, d.last_corr)
        np.testing.assert_array_equal(v, d.last_corr)
        d.reset()
        assert d.last_corr is None

    def test_last_corr_view_outlives_destroy(self):
        d = spectral.CorrDetector(REF)
        d.push(STREAM[:64])
        v = d.last_corr
        before = v.copy()
        d.destroy()
        del d
        gc.collect()
        spectral.CorrDetector(REF).push(STREAM)  # reuse freed memory if any was freed
        np.testing.assert_array_equal(v, before)

    def test_last_corr_view_outlives_reinitialisation(self):
        d = spectral.CorrDetector(REF)
        d.push(STREAM[:64])
        v = d.last_corr
        before = v.copy()
        d.__init__(REF[:32])
        d.push(STREAM[:32])
        np.testing.assert_array_equal(v, before)
        assert d.last_corr.shape == (32,)

    def test_restored_flag_without_a_dump_shows_zeros(self):
        a = spectral.CorrDetector(REF)
        a.push(STREAM[:64])
        b = spectral.CorrDetector(REF)
        b.set_state(a.get_state())
        assert b.last_corr is not None and not np.any(b.last_corr)
