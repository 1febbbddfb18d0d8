"""SigMF captures and sidecars: the exact metadata document, the names it is
found by, and the official sigmf package opening, validating and reading back
every capture written."""

import datetime
import json
import math
import warnings

import numpy as np
import pytest

from korvana import scrivex

from captures import SAMPLE_TYPES, awkward_samples

sigmf = pytest.importorskip("sigmf")
from sigmf import sigmffile  # noqa: E402

types = pytest.mark.parametrize("st,cplx,comp,scale", SAMPLE_TYPES,
                                ids=[t[0] for t in SAMPLE_TYPES])

EXAMPLE = ('{"global":{"core:datatype":"cf32_le","core:sample_rate":2400000,"core:version":"1.0.0",'
           '"core:description":"korvana ostrel","core:author":"korvana ostrel"},"captures":'
           '[{"core:sample_start":0,"core:frequency":1200000000}],"annotations":[]}')


def json_number(v):
    """How the metadata prints a number: an int32-valued number as an integer,
    otherwise 15 significant digits, or 17 when 15 do not read back."""
    if -(2**31) <= v <= 2**31 - 1 and v == int(v):
        return str(int(v))
    s = "%1.15g" % v
    return s if float(s) == v else "%1.17g" % v


def datetime_text(t0):
    whole = math.floor(t0)
    us = int(math.trunc((t0 - whole) * 1e9)) // 1000
    when = datetime.datetime(1970, 1, 1) + datetime.timedelta(seconds=whole)
    return when.strftime("%Y-%m-%dT%H:%M:%S") + ".%06dZ" % us


def document(datatype, fs=0.0, fc=0.0, t0=0.0):
    g = '"core:datatype":"%s"' % datatype
    if fs:
        g += ',"core:sample_rate":%s' % json_number(fs)
    g += ',"core:version":"1.0.0","core:description":"korvana ostrel","core:author":"korvana ostrel"'
    c = '"core:sample_start":0'
    if t0:
        c += ',"core:datetime":"%s"' % datetime_text(t0)
    if fc:
        c += ',"core:frequency":%s' % json_number(fc)
    return '{"global":{%s},"captures":[{%s}],"annotations":[]}' % (g, c)


def datatype_of(st, endian):
    kind = "c" if st.startswith("c") else "r"
    comp = st[1:] if kind == "c" else st
    return kind + comp + ("" if comp == "i8" else "_" + endian)


def test_example_document(cap):
    with scrivex.Writer(cap("x.sigmf-data"), 2.4e6, file_type="sigmf", fc=1.2e9) as w:
        w.write(np.zeros(4, np.complex64))
    assert cap("x.sigmf-meta").read_text() == EXAMPLE
    assert document("cf32_le", 2.4e6, 1.2e9) == EXAMPLE


@pytest.mark.parametrize("fs,fc,t0", [
    (0.0, 0.0, 0.0), (1e6, 0.0, 0.0), (0.0, -2.5e6, 0.0), (0.0, 0.0, 1700000000.5),
    (1 / 3, 3e9, -0.25), (48000.0, 1e-3, 1.9999999), (2**31, -(2**31), 86400 * 366 * 30.123456789),
    (12345.678, 0.1, -1e9 - 0.000001),
])
def test_optional_keys_numbers_and_datetimes(cap, fs, fc, t0):
    with scrivex.Writer(cap("o.sigmf-data"), fs, file_type="sigmf", sample_type="ci16",
                        endian="be", fc=fc, t0=t0):
        pass
    text = cap("o.sigmf-meta").read_text()
    assert text == document("ci16_be", fs, fc, t0)
    assert list(json.loads(text)) == ["global", "captures", "annotations"]


@pytest.mark.parametrize("t0,want", [(1700000000.5, "2023-11-14T22:13:20.500000Z"),
                                     (-0.25, "1969-12-31T23:59:59.750000Z")])
def test_known_datetimes(cap, t0, want):
    with scrivex.Writer(cap("t.sigmf-data"), 1e6, file_type="sigmf", t0=t0):
        pass
    meta = json.loads(cap("t.sigmf-meta").read_text())
    assert meta["captures"][0]["core:datetime"] == want


@pytest.mark.parametrize("st,endian", [(t[0], e) for t in SAMPLE_TYPES for e in ("le", "be")])
def test_datatype_strings(cap, st, endian):
    for ft, name in (("sigmf", "d.sigmf-data"), ("raw", "d.raw"), ("csv", "d.csv")):
        with scrivex.Writer(cap(name), 1e6, file_type=ft, sample_type=st, endian=endian):
            pass
    want = datatype_of(st, endian)
    for meta in ("d.sigmf-meta", "d.raw.sigmf-meta", "d.csv.sigmf-meta"):
        assert json.loads(cap(meta).read_text())["global"]["core:datatype"] == want
    assert want in {"ri8", "ci8"} or want.endswith("_" + endian)


def test_sidecar_names(cap):
    for name in ("a.sigmf-data", "b.raw", "c.sigmf-data.bak"):
        with scrivex.Writer(cap(name), 1e6):
            pass
    names = sorted(p.name for p in cap("a").parent.iterdir())
    assert names == ["a.sigmf-data", "a.sigmf-meta", "b.raw", "b.raw.sigmf-meta",
                     "c.sigmf-data.bak", "c.sigmf-data.bak.sigmf-meta"]


def test_blue_writers_get_no_metadata_and_meta_files_are_overwritten(cap):
    with scrivex.Writer(cap("b.blue"), 1e6, file_type="blue"):
        pass
    cap("m.sigmf-meta").write_text("old and longer than the new document" * 20)
    with scrivex.Writer(cap("m.sigmf-data"), 1e6, file_type="sigmf"):
        pass
    assert cap("m.sigmf-meta").read_text() == document("cf32_le", 1e6)
    assert sorted(p.name for p in cap("b").parent.iterdir()) == [
        "b.blue", "m.sigmf-data", "m.sigmf-meta"]


def wire_values(x, cplx, comp, scale):
    """The written values as the sigmf reader hands them out (float32, complex64 for
    the complex types), from a plain NumPy encoding of the same samples."""
    y = x.view(np.float32)
    c = y if cplx else y[0::2]
    if scale is None:
        v = c.astype(comp)
    else:
        v = (c.astype(np.float64) * scale) if comp == "i4" else (c * np.float32(scale)).astype(np.float64)
        v = np.clip(v, -scale, scale - 1)
        v = np.trunc(v + np.copysign(0.5, v))
    v = v.astype(np.float32)
    return v.view(np.complex64) if cplx else v


@types
@pytest.mark.parametrize("endian", ["le", "be"])
def test_sigmf_package_opens_validates_and_reads_back(cap, st, cplx, comp, scale, endian):
    x = awkward_samples(2000)
    x = x[np.isfinite(x)]
    data = cap("s.sigmf-data")
    with scrivex.Writer(data, 2e6, file_type="sigmf", sample_type=st, endian=endian, fc=915e6,
                        t0=1.7e9 + 0.25) as w:
        assert w.write(x) == x.size
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        f = sigmffile.fromfile(cap("s.sigmf-meta"), autoscale=False)
        f.validate()
    assert f.get_global_field("core:sample_rate") == 2e6
    assert f.get_captures()[0]["core:frequency"] == 915e6
    assert f.get_captures()[0]["core:datetime"] == "2023-11-14T22:13:20.250000Z"
    assert f.sample_count == x.size
    got = f.read_samples()
    np.testing.assert_array_equal(got, wire_values(x, cplx, comp, scale))


@types
def test_sigmf_package_reads_raw_sidecars_and_validates_csv_sidecars(cap, st, cplx, comp, scale):
    x = awkward_samples(300)
    x = x[np.isfinite(x)]
    for name, ft in (("r.raw", "raw"), ("r.csv", "csv")):
        with scrivex.Writer(cap(name), 1e5, file_type=ft, sample_type=st, endian="be") as w:
            w.write(x)
    for name in ("r.raw", "r.csv"):
        meta = json.loads(cap(name + ".sigmf-meta").read_text())
        data = cap(name) if name.endswith(".raw") else None
        f = sigmffile.SigMFFile(metadata=meta, data_file=data, autoscale=False)
        f.validate()
        if data is not None:
            np.testing.assert_array_equal(f.read_samples(), wire_values(x, cplx, comp, scale))
