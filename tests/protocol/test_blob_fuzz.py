"""Hostile state blobs, fed to every stateful type in the registry.

Each blob is offered to set_state of an object that has seen some input. A blob
is either refused, with the object left exactly as it was, or accepted, and then
the object keeps working on valid input: its feed and every one of its methods
run without a crash (a method may still refuse a call with ValueError/TypeError).
An accepted blob fully defines the state: a twin given the same blob, whatever
it had seen before, continues identically. Blobs come from the object's own
valid blob, so a type added to the registry is covered without any change here.
"""

import struct

import numpy as np
import pytest

from registry import CASES

HEADER = 16  # tag, version, marker, reserved, total size, reserved
HEAD_SPAN = 128  # offsets below this are all tried; beyond it a sample
SAMPLE = 48

stateful = [c for c in CASES if c.feed is not None]
stateful_cases = pytest.mark.parametrize("case", stateful, ids=[c.id for c in stateful])

U32 = [0xFFFFFFFF, 0x80000000, 0x7FFFFFFF]
F32 = [float("nan"), float("inf"), float("-inf"), 3.4e38]
U64 = [0xFFFFFFFFFFFFFFFF, 0x8000000000000000, 0x00000000FFFFFFFF]
F64 = [float("nan"), float("inf"), float("-inf"), 1e308]
# A signalling NaN and a NaN with payload bits: not every reader quiets them alike.
RAW32 = [b"\x01\x00\x80\x7f", b"\xff\xff\xff\xff"]
RAW64 = [b"\x01\x00\x00\x00\x00\x00\xf0\x7f", b"\xff" * 8]


def fed(case):
    obj = case.make()
    case.feed(obj)
    return obj


def offsets(n, step, rng, start=HEADER):
    """Every step-aligned offset in [start, HEAD_SPAN), then a sample of the rest."""
    head = list(range(start, min(n, HEAD_SPAN), step))
    tail = np.arange(max(start, HEAD_SPAN), n - step + 1, step)
    if len(tail) > SAMPLE:
        tail = rng.choice(tail, SAMPLE, replace=False)
    return [o for o in head if o + step <= n] + sorted(int(o) for o in tail)


def exercise(case, obj):
    out = case.feed(obj)
    for call in case.methods.values():
        try:
            call(obj)
        except (ValueError, TypeError):
            pass
    return out


def offer(case, blob):
    """Offers blob to a fed object; checks refusal or safe continuation. True if taken."""
    obj = fed(case)
    before = obj.get_state()
    try:
        obj.set_state(blob)
    except ValueError as e:
        expected = ("set_state rejected the blob" if len(blob) == len(before)
                    else "state blob size mismatch")
        assert str(e) == expected
        assert obj.get_state() == before
        exercise(case, obj)
        return False
    assert len(blob) == len(before)
    taken = obj.get_state()
    # What the object made of the blob is a blob it accepts unchanged.
    obj.set_state(taken)
    assert obj.get_state() == taken
    # A twin that has seen other input, given the same blob, continues identically.
    twin = case.make()
    for _ in range(2):
        case.feed(twin)
    twin.set_state(blob)
    assert twin.get_state() == taken
    for _ in range(2):
        np.testing.assert_array_equal(np.asarray(case.feed(obj)), np.asarray(case.feed(twin)))
    assert obj.get_state() == twin.get_state()
    exercise(case, obj)
    return True


def patched(valid, offset, raw):
    b = bytearray(valid)
    b[offset:offset + len(raw)] = raw
    return bytes(b)


@stateful_cases
def test_random_bytes_of_the_right_length(case):
    valid = fed(case).get_state()
    rng = np.random.default_rng(1)
    for _ in range(12):
        assert not offer(case, rng.bytes(len(valid)))
    # The same behind a valid header: the payload alone decides.
    for _ in range(12):
        offer(case, valid[:HEADER] + rng.bytes(len(valid) - HEADER))


@stateful_cases
def test_every_single_byte_change(case):
    valid = fed(case).get_state()
    rng = np.random.default_rng(2)
    changes = [lambda v: v ^ 0x01, lambda v: v ^ 0x80, lambda v: 0xFF, lambda v: v ^ 0xFF]
    taken = 0
    for i, off in enumerate(offsets(len(valid), 1, rng, start=0)):
        b = bytearray(valid)
        b[off] = changes[i % len(changes)](b[off])
        taken += offer(case, bytes(b))
    # The reserved header bytes are not read, so some changes are always taken.
    assert taken > 0


@stateful_cases
def test_truncated_and_extended_blobs(case):
    valid = fed(case).get_state()
    n = len(valid)
    for blob in [b"", valid[:1], valid[:HEADER], valid[:n // 2], valid[:-1], valid + b"\0",
                 valid + valid[-8:], valid * 2]:
        assert not offer(case, blob)


@stateful_cases
@pytest.mark.parametrize("width", [4, 8])
def test_crafted_fields_behind_a_valid_header(case, width):
    """Huge counts and indices, NaN and infinite floats, written at every field position."""
    valid = fed(case).get_state()
    rng = np.random.default_rng(3 + width)
    if width == 4:
        values = ([struct.pack("<I", u) for u in U32] + [struct.pack("<f", f) for f in F32]
                  + RAW32)
    else:
        values = ([struct.pack("<Q", u) for u in U64] + [struct.pack("<d", f) for f in F64]
                  + RAW64)
    for off in offsets(len(valid), width, rng):
        for raw in values:
            offer(case, patched(valid, off, raw))


@stateful_cases
@pytest.mark.parametrize("fill", [
    struct.pack("<d", float("nan")), struct.pack("<f", float("nan")),
    struct.pack("<d", float("inf")), struct.pack("<f", float("-inf")), b"\xff", b"\0",
], ids=["nan64", "nan32", "inf64", "-inf32", "ones", "zeros"])
@pytest.mark.parametrize("start", [0, 8], ids=["from_payload", "past_first_field"])
def test_payload_filled_with_one_value(case, fill, start):
    """Every payload position after the first `start` bytes holds the same value."""
    valid = fed(case).get_state()
    body = len(valid) - HEADER - start
    offer(case, valid[:HEADER + start] + (fill * (body // len(fill) + 1))[:body])
