"""BLUE captures read back field by field with struct: header, keyword areas,
the extended header appended at finish, and the standalone header."""

import struct

import numpy as np
import pytest

from korvana import scrivex

from captures import SAMPLE_TYPES

FORMATS = dict(zip([t[0] for t in SAMPLE_TYPES],
                   ["CF", "CD", "CL", "CI", "CB", "SF", "SD", "SL", "SI", "SB"]))
BYTES = dict(zip(FORMATS, [8, 16, 8, 4, 2, 4, 8, 4, 2, 1]))
ELEM = {"A": ("s", 1), "B": ("b", 1), "I": ("h", 2), "L": ("i", 4), "T": ("i", 4),
        "X": ("q", 8), "F": ("f", 4), "D": ("d", 8)}


def parse_header(raw):
    """The 512-byte header as a dict; every multi-byte field in the stated order."""
    assert len(raw) >= 512
    e = {b"EEEI": "<", b"IEEE": ">"}[raw[4:8]]
    f = lambda fmt, off: struct.unpack_from(e + fmt, raw, off)[0]
    keylength = f("i", 160)
    return {
        "order": e, "version": raw[0:4], "head_rep": raw[4:8], "data_rep": raw[8:12],
        "detached": f("i", 12), "protected": f("i", 16), "pipe": f("i", 20),
        "ext_start": f("i", 24), "ext_size": f("i", 28), "data_start": f("d", 32),
        "data_size": f("d", 40), "type": f("i", 48), "format": raw[52:54],
        "flagmask": raw[54:56], "timecode": f("d", 56), "routing": raw[64:160],
        "keylength": keylength, "keywords": raw[164:164 + keylength],
        "keyword_tail": raw[164 + keylength:256], "xstart": f("d", 256), "xdelta": f("d", 264),
        "xunits": f("i", 272), "rest": raw[276:512],
    }


def parse_records(ext, e):
    """The extended-header records: (tag, type, values, R, lext, ltag)."""
    out, pos = [], 0
    while pos < len(ext):
        lkey, lext = struct.unpack_from(e + "ih", ext, pos)
        ltag, typ = ext[pos + 6], chr(ext[pos + 7])
        v = lkey - lext
        fmt, size = ELEM[typ]
        body = ext[pos + 8:pos + 8 + v]
        values = body.decode() if typ == "A" else list(struct.unpack(e + fmt * (v // size), body))
        tag = ext[pos + 8 + v:pos + 8 + v + ltag].decode()
        assert ext[pos + 8 + v + ltag:pos + lkey] == bytes(lkey - 8 - v - ltag)
        assert lkey % 8 == 0
        out.append((tag, typ, values, lkey, lext, ltag))
        pos += lkey
    return out


def read_capture(path):
    raw = path.read_bytes()
    h = parse_header(raw)
    ext = raw[h["ext_start"] * 512:h["ext_start"] * 512 + h["ext_size"]] if h["ext_size"] else b""
    return raw, h, parse_records(ext, h["order"])


def test_little_endian_cf32_example(cap):
    path = cap("cap.blue")
    x = (np.arange(1024) * (1e-3 + 2e-3j)).astype(np.complex64)
    with scrivex.Writer(path, 2.4e6, file_type="blue", fc=1.2e9) as w:
        assert w.write(x) == 1024
    raw, h, recs = read_capture(path)
    assert raw[0:12] == b"BLUEEEEIEEEI"
    assert (h["detached"], h["protected"], h["pipe"]) == (0, 0, 0)
    assert h["data_start"] == 512.0 and h["data_size"] == 8192.0
    assert h["type"] == 1000 and h["format"] == b"CF" and h["flagmask"] == b"\0\0"
    assert h["timecode"] == 0.0 and h["routing"] == bytes(96)
    assert h["keylength"] == 16 and h["keywords"] == b"FREQ=1200000000\0"
    assert h["keyword_tail"] == bytes(92 - 16)
    assert h["xstart"] == 0.0 and h["xdelta"] == 1 / 2.4e6 and h["xunits"] == 1
    assert h["rest"] == bytes(236)
    assert raw[512:512 + 8192] == x.tobytes()
    assert (h["ext_start"], h["ext_size"]) == (17, 24)
    assert recs == [("FREQ", "D", [1.2e9], 24, 16, 4)]
    assert len(raw) == 8704 + 24


@pytest.mark.parametrize("st", list(FORMATS))
def test_big_endian_layout_for_every_format(cap, st):
    path = cap("be.blue")
    x = np.array([0.5 - 0.25j, -0.125 + 1j, 0.0], np.complex64)
    with scrivex.Writer(path, 1e3, file_type="blue", sample_type=st, endian="be", t0=1e9,
                        total=999) as w:
        w.write(x)
        w.add_keyword("SCALE", "F", [1.5, -2.0])
    raw, h, recs = read_capture(path)
    assert raw[0:12] == b"BLUEIEEEIEEE"
    assert raw[48:52] == bytes.fromhex("000003e8")
    assert h["format"] == FORMATS[st].encode()
    assert h["data_size"] == 3 * BYTES[st]  # patched from the samples written, not total
    assert h["timecode"] == 1e9 + 631152000.0
    assert h["xdelta"] == 1e-3
    assert h["keylength"] == 0
    raw_twin = cap("be.raw")
    with scrivex.Writer(raw_twin, 1e3, sample_type=st, endian="be", sidecar=False) as w:
        w.write(x)
    assert raw[512:512 + 3 * BYTES[st]] == raw_twin.read_bytes()
    # Data end padded to a 512-byte boundary before the extended header.
    assert h["ext_start"] * 512 >= 512 + 3 * BYTES[st] and h["ext_start"] * 512 - 512 - 3 * BYTES[st] < 512
    assert raw[512 + 3 * BYTES[st]:h["ext_start"] * 512] == bytes(h["ext_start"] * 512 - 512 - 3 * BYTES[st])
    assert recs == [("SCALE", "F", [1.5, -2.0], 24, 16, 5)]


def test_header_written_at_open_holds_the_expected_total(cap):
    path = cap("open.blue")
    w = scrivex.Writer(path, 0.0, file_type="blue", sample_type="ci16", total=1000, fc=5e6)
    w.flush()
    h = parse_header(path.read_bytes())
    assert h["data_size"] == 4000.0 and h["xdelta"] == 0.0 and h["timecode"] == 0.0
    assert h["keywords"] == b"FREQ=5000000\0"
    w.write(np.zeros(100, np.complex64))
    w.close()
    raw, h, recs = read_capture(path)
    assert h["data_size"] == 400.0
    assert recs == [("FREQ", "D", [5e6], 24, 16, 4)]


def test_keyword_routing_between_main_area_and_extended_header(cap):
    path = cap("kw.blue")
    with scrivex.Writer(path, 1e6, file_type="blue", fc=1e9) as w:
        w.add_keyword("CREATOR", "A", "lab-3")           # main area
        w.add_keyword("COMMENT", "A", "dish east")       # not a main-area name
        w.add_keyword("VER", "A", "1.1")                  # main area
        w.add_keyword("IO", "A", "x" * 60)                # no longer fits: extended
        w.add_keyword("creator", "A", "case matters")     # exact names only
        w.add_keyword("COUNTS", "I", [1, -2, 70000])      # truncated to 16 bits
        w.add_keyword("BYTE", "B", 300)
        w.add_keyword("WIDE", "X", [-(2**63), 2**63 - 1])
        w.add_keyword("WORD", "L", (7,))
        w.add_keyword("STAMP", "T", range(3))
        w.add_keyword("Q", "D", np.float32(0.1))
        w.add_keyword("TEXT" * 10, "A", "é")
    raw, h, recs = read_capture(path)
    main = b"FREQ=1000000000\0CREATOR=lab-3\0VER=1.1\0"
    assert h["keylength"] == len(main) and h["keywords"] == main
    assert recs == [
        ("FREQ", "D", [1e9], 24, 16, 4),
        ("COMMENT", "A", "dish east", 24, 15, 7),
        ("IO", "A", "x" * 60, 72, 12, 2),
        ("creator", "A", "case matters", 32, 20, 7),
        ("COUNTS", "I", [1, -2, 70000 - 65536], 24, 18, 6),
        ("BYTE", "B", [300 - 256], 16, 15, 4),
        ("WIDE", "X", [-(2**63), 2**63 - 1], 32, 16, 4),
        ("WORD", "L", [7], 16, 12, 4),
        ("STAMP", "T", [0, 1, 2], 32, 20, 5),
        ("Q", "D", [float(np.float32(0.1))], 24, 16, 1),
        ("TEXT" * 10, "A", "é", 56, 54, 40),
    ]
    assert h["ext_size"] == sum(r[3] for r in recs)


def test_many_records_grow_the_extended_header(cap):
    path = cap("many.blue")
    with scrivex.Writer(path, 1e6, file_type="blue") as w:
        for i in range(200):
            w.add_keyword(f"K{i}", "L", [i] * 5)
    _, h, recs = read_capture(path)
    assert [r[2] for r in recs] == [[i] * 5 for i in range(200)]
    assert h["ext_start"] == 1  # no samples: the records follow the header


@pytest.mark.parametrize("kw,want", [
    ({}, {"detached": 1, "data_start": 0.0, "data_size": 0.0, "format": b"CF", "order": "<",
          "keylength": 0, "timecode": 0.0}),
    ({"sample_type": "ci8", "endian": "be", "fc": 2.5e9, "data_start": 1024.0, "total": 77,
      "detached": 5, "t0": -10.5},
     {"detached": 1, "data_start": 1024.0, "data_size": 154.0, "format": b"CB", "order": ">",
      "keywords": b"FREQ=2500000000\0", "timecode": 631152000.0 - 10.5}),
    ({"detached": 0, "sample_type": "i32"}, {"detached": 0, "format": b"SL"}),
])
def test_write_blue_header(cap, kw, want):
    path = cap("hdr.blue")
    assert scrivex.write_blue_header(path, 4e6, **kw) is None
    raw = path.read_bytes()
    assert len(raw) == 512
    h = parse_header(raw)
    for k, v in want.items():
        assert h[k] == v, k
    assert h["xdelta"] == 1 / 4e6 and h["type"] == 1000 and (h["ext_start"], h["ext_size"]) == (0, 0)


@pytest.mark.parametrize("kw,exc,msg", [
    ({"sample_type": "cs8"}, ValueError, r"^invalid sample_type 'cs8' \(choices: cf32, cf64, ci32, "
                                         r"ci16, ci8, f32, f64, i32, i16, i8\)$"),
    ({"endian": "LE"}, ValueError, r"^invalid endian 'LE' \(choices: le, be\)$"),
])
def test_write_blue_header_refusals(cap, kw, exc, msg):
    with pytest.raises(exc, match=msg):
        scrivex.write_blue_header(cap("r.blue"), 1e6, **kw)


def test_write_blue_header_unwritable(cap, tmp_path):
    with pytest.raises(RuntimeError, match=r"^write_blue_header failed \(rc=-1\)$"):
        scrivex.write_blue_header(tmp_path / "no" / "dir.blue", 1e6)
    with pytest.raises(RuntimeError, match=r"^write_blue_header failed \(rc=-1\)$"):
        scrivex.write_blue_header("/dev/full", 1e6)
