"""scrivex.Writer: sample conversion of every wire type against NumPy's own
encoding, statistics, raw and CSV layouts, the life cycle and its failures."""

import os

import numpy as np
import pytest

from korvana import scrivex

from captures import SAMPLE_TYPES, awkward_samples

types = pytest.mark.parametrize("st,cplx,comp,scale", SAMPLE_TYPES,
                                ids=[t[0] for t in SAMPLE_TYPES])
orders = pytest.mark.parametrize("endian", ["le", "be"])


def gain_of(headroom):
    return np.float32(10.0 ** (headroom * -0.05)) if headroom else np.float32(1.0)


def reference(x, cplx, comp, scale, endian, headroom=0.0):
    """Wire bytes, saturation mask, peak, written the plain NumPy way."""
    y = x.view(np.float32) * gain_of(headroom)  # float32, I/Q interleaved
    peak = np.nanmax(np.abs(y)) if y.size else 0.0
    c = y if cplx else y[0::2]
    order = "<" if endian == "le" else ">"
    if scale is None:
        return c.astype(order + comp).tobytes(), np.zeros(c.size, bool), peak
    if comp == "i4":
        v = c.astype(np.float64) * scale
    else:
        v = (c * np.float32(scale)).astype(np.float64)
    lo, hi = -scale, scale - 1
    saturated = (v < lo) | (v > hi)
    clamped = np.where(np.isnan(v), lo, np.clip(v, lo, hi))
    rounded = np.trunc(clamped + np.copysign(0.5, clamped))  # half away from zero
    return rounded.astype(order + comp).tobytes(), saturated, peak


@types
@orders
@pytest.mark.parametrize("headroom", [0.0, 6.0206, 1.5])
def test_raw_capture_matches_numpy_encoding(cap, st, cplx, comp, scale, endian, headroom):
    x = awkward_samples()
    path = cap()
    with np.errstate(invalid="ignore", over="ignore"):
        want, saturated, peak = reference(x, cplx, comp, scale, endian, headroom)
    w = scrivex.Writer(path, 1e6, sample_type=st, endian=endian, headroom=headroom, sidecar=False)
    w.track_clipping()
    # Blocks of uneven sizes, the first empty: a capture is the concatenation.
    edges = [0, 0, 1, 7, 1000, x.size]
    got = sum(w.write(x[a:b]) for a, b in zip(edges, edges[1:]))
    assert got == x.size
    assert w.clipped == bool(saturated.any())
    assert w.clip_fraction == saturated.sum() / (2 * x.size)
    assert w.peak_dbfs == pytest.approx(20 * np.log10(peak), abs=1e-9)
    w.close()
    assert path.read_bytes() == want
    assert os.listdir(path.parent) == [path.name]


@pytest.mark.parametrize("st,endian,sample,want", [
    ("ci16", "le", 0.5 - 0.5j, "0040 00c0"),
    ("ci16", "be", 0.5 - 0.5j, "4000 c000"),
    ("ci16", "le", 1.0 - 1.0j, "ff7f 0080"),   # +1.0 saturates, -1.0 does not
    ("ci8", "le", 0.5 + 0j, "40 00"),
    ("ci8", "le", 2.5 / 128 - 2.5j / 128, "03 fd"),
    ("i16", "le", 0.5 + 0.9j, "0040"),         # Q dropped
    ("ci32", "be", -1.0 + 0.25j, "80000000 20000000"),
    ("f32", "be", 0.25 + 7j, "3e800000"),
])
def test_known_wire_bytes(cap, st, endian, sample, want):
    path = cap()
    with scrivex.Writer(path, 0.0, sample_type=st, endian=endian, sidecar=False) as w:
        assert w.write(np.array([sample], np.complex64)) == 1
    assert path.read_bytes() == bytes.fromhex(want)


def test_headroom_zero_is_exact_and_6db_halves_full_scale(cap):
    x = awkward_samples(500)
    for headroom in (0.0, 6.0206):
        path = cap(f"h{headroom}.raw")
        with scrivex.Writer(path, 1e6, headroom=headroom, sidecar=False) as w:
            w.write(x)
        got = np.fromfile(path, np.complex64)
        if headroom == 0.0:
            assert got.tobytes() == x.tobytes()
        else:
            assert got[np.isfinite(x)] == pytest.approx(x[np.isfinite(x)] * 0.5, rel=1e-5)


def test_statistics_on_a_fresh_writer_and_after_full_scale(cap):
    w = scrivex.Writer(cap(), 1e6, sample_type="ci16", sidecar=False)
    assert w.peak_dbfs == -np.inf
    assert w.clip_fraction == 0.0 and not w.clipped
    w.write(np.array([np.nan + 0j], np.complex64))
    assert w.peak_dbfs == -np.inf and not w.clipped  # NaN neither peaks nor saturates
    w.write(np.array([1.0 + 0j], np.complex64))
    assert w.peak_dbfs == 0.0
    # Clipped, but never counted: tracking was off.
    assert w.clipped and w.clip_fraction == 0.0
    w.track_clipping()
    w.write(np.array([1.0 + 1.0j, 0.1], np.complex64))
    assert w.clip_fraction == 2 / 8
    w.track_clipping(0)
    w.write(np.array([5.0 + 5.0j], np.complex64))
    assert w.clip_fraction == 2 / 10
    w.close()


def test_real_types_count_both_components_for_peak_and_fraction(cap):
    w = scrivex.Writer(cap(), 1e6, sample_type="i8", sidecar=False)
    w.track_clipping()
    w.write(np.full(10, 3.0 + 0.0j, np.complex64))
    assert w.clip_fraction == 0.5  # each sample saturated, divided by 2 x samples
    w.write(np.array([0.0 + 10.0j], np.complex64))
    assert w.peak_dbfs == pytest.approx(20.0)  # a large Q still raises the peak
    w.close()


@pytest.mark.parametrize("st,sample,line", [
    ("cf32", 0.25 - 1.0j, "0.250000000,-1.000000000"),
    ("f32", 0.25 - 1.0j, "0.250000000"),
    ("cf64", 0.1 + 0.5j, "%0.17g,0.5" % float(np.float32(0.1))),
    ("f64", -0.3 + 0j, "%0.17g" % float(np.float32(-0.3))),
    ("ci8", 1.0 + 0j, "127,0"),
    ("ci16", -1.0 + 0.5j, "-32768,16384"),
    ("ci32", 0.5 - 2.0j, "1073741824,-2147483648"),
    ("i16", 2.5 / 32768 + 1j, "3"),
    ("i8", -2.5 / 128 + 0j, "-3"),
])
def test_csv_lines(cap, st, sample, line):
    path = cap("cap.csv")
    w = scrivex.Writer(path, 2e6, file_type="csv", sample_type=st, endian="be", fc=1e9,
                       t0=1.7e9, sidecar=False)
    assert w.write(np.array([sample, sample], np.complex64)) == 2
    w.close()
    # No header line, line feeds only, the byte order ignored.
    assert path.read_bytes() == (line + "\n").encode() * 2


@types
def test_csv_agrees_with_the_raw_capture(cap, st, cplx, comp, scale):
    x = awkward_samples(300)
    x = x[np.isfinite(x)]
    paths = cap("c.csv"), cap("c.raw")
    for path, ft in zip(paths, ("csv", "raw")):
        with scrivex.Writer(path, 1e6, file_type=ft, sample_type=st, sidecar=False) as w:
            assert w.write(x) == x.size
    raw = np.fromfile(paths[1], "<" + comp).reshape(x.size, -1)
    text = np.loadtxt(paths[0], delimiter=",", ndmin=2, dtype=np.float64)
    if comp == "f4":
        np.testing.assert_allclose(text, raw, rtol=0, atol=5e-10)
    else:
        np.testing.assert_array_equal(text, raw)


def test_a_large_2d_block_is_read_flat(cap):
    x = awkward_samples(1 << 16)[: 1 << 16].reshape(2, -1)
    path = cap()
    with scrivex.Writer(path, 1e6, sample_type="ci16", sidecar=False) as w:
        assert w.write(x) == x.size
    want, _, _ = reference(x.ravel(), True, "i2", 2.0**15, "le")
    assert path.read_bytes() == want


def test_path_kinds_and_sidecar_switch(cap):
    x = np.zeros(3, np.complex64)
    for i, p in enumerate([str(cap("a.raw")), os.fsencode(cap("b.raw")), cap("c.raw")]):
        with scrivex.Writer(p, 1e6, sidecar=(i != 1)) as w:
            w.write(x)
    names = sorted(os.listdir(cap("a.raw").parent))
    assert names == ["a.raw", "a.raw.sigmf-meta", "b.raw", "c.raw", "c.raw.sigmf-meta"]


@pytest.mark.parametrize("kw,msg", [
    ({"file_type": "RAW"}, 'file_type must be one of "raw", "csv", "blue", "sigmf", got \'RAW\''),
    ({"sample_type": "cs16"}, 'sample_type must be one of "cf32", "cf64", "ci32", "ci16", "ci8", '
                              '"f32", "f64", "i32", "i16", "i8", got \'cs16\''),
    ({"endian": "big"}, 'endian must be one of "le", "be", got \'big\''),
    ({"file_type": "x", "sample_type": "y"}, "file_type must be one of"),
])
def test_refused_options(cap, kw, msg):
    with pytest.raises(ValueError, match="^" + msg.replace("(", r"\(")):
        scrivex.Writer(cap(), 1e6, **kw)
    assert not cap().exists()


OPEN_MSG = ("cannot open the capture for writing: check the path, the directory, and permissions "
            "-- and note that file_type=\"sigmf\" requires a path ending in .sigmf-data, since a "
            "SigMF capture is a <base>.sigmf-data + <base>.sigmf-meta pair found by name")


@pytest.mark.parametrize("name,ft", [("missing/dir.raw", "raw"), ("x.sigmf", "sigmf"),
                                     ("x.data", "sigmf"), (".sigmf-dat", "sigmf"),
                                     ("sigmf-data", "sigmf")])
def test_unopenable_captures(cap, name, ft):
    with pytest.raises(OSError) as e:
        scrivex.Writer(cap(name), 1e6, file_type=ft)
    assert str(e.value) == OPEN_MSG
    assert not cap(name).exists()


def test_full_disk_fails_flush_and_close_and_leaves_no_metadata(tmp_path):
    if not os.path.exists("/dev/full"):
        pytest.skip("no /dev/full")
    data = tmp_path / "cap.sigmf-data"
    data.symlink_to("/dev/full")
    w = scrivex.Writer(data, 1e6, file_type="sigmf", sample_type="ci16")
    assert w.write(np.zeros(4, np.complex64)) == 4  # still in the stream's buffer
    with pytest.raises(OSError, match=r"^flush failed \(rc=-1\)$"):
        w.flush()
    # A large block fails at once and reports the short write.
    assert w.write(np.zeros(1 << 20, np.complex64)) < 1 << 20
    with pytest.raises(OSError, match="^failed to finalise the capture: the trailing header "
                                      "patch or extended header was not written$"):
        w.close()
    assert w.close() is None  # released anyway
    with pytest.raises(RuntimeError, match="^destroyed$"):
        w.write(np.zeros(1, np.complex64))
    assert sorted(os.listdir(tmp_path)) == ["cap.sigmf-data"]


def test_exit_reports_a_failed_finish_without_hiding_the_body_error(tmp_path):
    if not os.path.exists("/dev/full"):
        pytest.skip("no /dev/full")
    with pytest.raises(OSError, match="^failed to finalise"):
        with scrivex.Writer("/dev/full", 1e6, sidecar=False) as w:
            w.write(np.zeros(4, np.complex64))
    # Dropping an unclosed writer finishes it and ignores the failure.
    w = scrivex.Writer("/dev/full", 1e6, sidecar=False)
    w.write(np.zeros(4, np.complex64))
    del w


def test_unclosed_writer_is_finished_when_dropped(cap):
    path = cap("drop.sigmf-data")
    w = scrivex.Writer(path, 1e6, file_type="sigmf")
    w.write(np.ones(5, np.complex64))
    del w
    assert path.stat().st_size == 40
    assert cap("drop.sigmf-meta").exists()


def test_long_metadata_names_are_not_cut(tmp_path):
    # A name past 1023 characters keeps its metadata beside it, not at a cut name.
    d = tmp_path
    while len(str(d)) < 1000:
        d = d / ("d" * 60)
    d.mkdir(parents=True)
    data = d / ("x" * 40 + ".sigmf-data")
    assert len(str(data)) > 1023
    with scrivex.Writer(data, 1e6, file_type="sigmf") as w:
        w.write(np.zeros(2, np.complex64))
    assert (d / ("x" * 40 + ".sigmf-meta")).exists()
    assert sorted(p.name for p in d.iterdir()) == ["x" * 40 + ".sigmf-data",
                                                    "x" * 40 + ".sigmf-meta"]


def test_add_keyword_needs_a_blue_capture_and_valid_values(cap):
    with scrivex.Writer(cap(), 1e6, sidecar=False) as w:
        with pytest.raises(ValueError, match="^add_keyword failed$"):
            w.add_keyword("GAIN", "D", 1.0)
    with scrivex.Writer(cap("k.blue"), 1e6, file_type="blue") as w:
        for args, exc, msg in [
            (("T", "Q", 1), ValueError, "^unsupported code 'Q'$"),
            (("T", "A", 5), TypeError, "^value must be a str$"),
            (("T", "L", []), ValueError, "^value sequence is empty$"),
            (("T", "L", "12"), TypeError, None),
            (("T", "D", ["x"]), TypeError, None),
            (("T", "X", 2**64), OverflowError, None),
            (("", "L", 1), ValueError, "^add_keyword failed$"),
            (("T" * 256, "L", 1), ValueError, "^add_keyword failed$"),
        ]:
            with pytest.raises(exc, match=msg):
                w.add_keyword(*args)
