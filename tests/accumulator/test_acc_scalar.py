"""AccF32 and AccCf64: sums against exact references, the orders that are fixed,
dump and reset, blob layout and continuation, argument refusals.

The protocol (destroy, with-blocks, blob refusals, pickling, re-entrancy) is tested
for both types from tests/protocol/registry.py.
"""

import math
import struct

import numpy as np
import pytest

from korvana import accumulator

U32 = 2.0 ** -24  # unit roundoff of float32
U64 = 2.0 ** -53  # unit roundoff of float64


def gamma(m, u):
    """Bound factor of any summation order of m + 1 terms: m u / (1 - m u)."""
    return m * u / (1 - m * u)


def f32(n, seed=0, scale=1.0):
    return (np.random.default_rng(seed).standard_normal(n) * scale).astype(np.float32)


def c128(n, seed=0):
    r = np.random.default_rng(seed)
    return r.standard_normal(n) + 1j * r.standard_normal(n)


def seq_f32(acc, terms):
    """Strictly sequential float32 addition, the total first."""
    s = np.float32(acc)
    for t in np.asarray(terms, np.float32):
        s = np.float32(s + t)
    return float(s)


def bits(v):
    return struct.pack("<d", v)


# ---------------------------------------------------------------- the Part's own cases


def test_documented_cases():
    a = accumulator.AccF32()
    a.step(3.0)
    a.step(4.0)
    assert a.dump() == 7.0 and a.get() == 0.0
    a = accumulator.AccF32(5.0)
    a.reset()
    assert a.get_acc() == 0.0
    a.madd([1, 2, 3, 4], [0.5] * 4)
    assert a.get() == 5.0
    a.madd([1, 2, 3, 4], [1, 1])
    assert a.get() == 8.0
    a.reset()
    a.add2d([[1, 2], [3, 4]])
    assert a.get() == 10.0
    c = accumulator.AccCf64(0j)
    c.steps([1 + 0j, 2 + 1j, 3 + 2j])
    assert c.get() == 6 + 3j
    c.reset()
    c.madd(np.array([1, 2, 3, 4], complex), [0.5] * 4)
    assert c.get() == 5 + 0j


@pytest.mark.parametrize("cls,v", [(accumulator.AccF32, 2.5), (accumulator.AccCf64, 2.5 - 1j)])
def test_dump_returns_the_total_and_zeroes_every_part(cls, v):
    a = cls(v)
    assert a.get() == v and a.get_acc() == v
    assert a.dump() == v
    z = a.get()
    assert z == 0 and type(z) is type(v)
    # +0.0 in both parts, not a negative zero left behind.
    for part in (z.real, z.imag):
        assert math.copysign(1.0, part) == 1.0
    a.set_acc(v)
    assert a.dump() == v and a.dump() == 0


@pytest.mark.parametrize("cls,v", [(accumulator.AccF32, 5.0), (accumulator.AccCf64, 5 + 5j)])
def test_reset_returns_to_zero_not_to_the_initial_value(cls, v):
    a = cls(v)
    a.step(1)
    a.reset()
    assert a.get() == 0
    a.step(1)
    assert a.get() == 1


def test_results_are_python_numbers():
    assert type(accumulator.AccF32(1).get()) is float
    assert type(accumulator.AccF32(1).dump()) is float
    assert type(accumulator.AccCf64(1).get()) is complex
    assert type(accumulator.AccCf64(1).dump()) is complex


def test_scalar_arguments_are_narrowed_to_float32():
    a = accumulator.AccF32(0.1)
    assert a.get() == float(np.float32(0.1)) != 0.1
    a.set_acc(1 / 3)
    assert a.get() == float(np.float32(1 / 3))
    a.step(1e-9)  # below half an ulp of 1/3 in float32
    assert a.get() == float(np.float32(1 / 3))
    # Format "f" narrows without a range check: out of range becomes infinity.
    assert accumulator.AccF32(1e300).get() == math.inf
    a.set_acc(-1e300)
    assert a.get() == -math.inf


def test_complex_arguments_keep_float64():
    c = accumulator.AccCf64(0.1 + 0.2j)
    assert c.get() == 0.1 + 0.2j
    c.step(3)  # a real number is x + 0j
    assert c.get() == (0.1 + 3) + 0.2j
    c.set_acc(1e300j)
    assert c.get() == 1e300j


# ---------------------------------------------------------------- AccF32 sums


@pytest.mark.parametrize("n", [1, 2, 5, 7])
def test_f32_short_blocks_add_in_order_in_float32(n):
    # Short blocks are added one by one after the total: exactly plain float32
    # addition. 2**25 + 1 rounds back to 2**25 in float32, so every 1 is lost,
    # which a wider accumulator would keep.
    a = accumulator.AccF32(2.0 ** 25)
    a.steps(np.ones(n, np.float32))
    assert a.get() == 2.0 ** 25
    x = f32(n, seed=n, scale=1e3)
    a = accumulator.AccF32(0.3)
    a.steps(x)
    assert a.get() == seq_f32(np.float32(0.3), x)


@pytest.mark.parametrize("n", [8, 31, 32, 33, 63, 64, 100, 1000, 4096, 4097, 100_003])
@pytest.mark.parametrize("start", [0.0, -17.25, 1e4])
def test_f32_steps_within_the_float32_bound_of_any_order(n, start):
    x = f32(n, seed=n, scale=3.0)
    a = accumulator.AccF32(start)
    a.steps(x)
    exact = math.fsum([float(np.float32(start))] + x.astype(np.float64).tolist())
    mass = abs(float(np.float32(start))) + float(np.abs(x.astype(np.float64)).sum())
    assert abs(a.get() - exact) <= gamma(n, U32) * mass
    # NumPy's float32 sum lies within the same bound of the exact sum.
    assert abs(float(np.float32(start) + x.sum(dtype=np.float32)) - exact) <= gamma(n + 1, U32) * mass


def test_f32_steps_of_many_blocks_accumulate():
    x = f32(1000, seed=3)
    a = accumulator.AccF32()
    for block in np.array_split(x, 7):
        a.steps(block)
    exact = math.fsum(x.astype(np.float64))
    assert abs(a.get() - exact) <= gamma(1000, U32) * float(np.abs(x).astype(np.float64).sum())


@pytest.mark.parametrize("n", [1, 3, 7])
def test_f32_short_madd_is_plain_float32_dot(n):
    x, h = f32(n, seed=1, scale=10), f32(n, seed=2)
    a = accumulator.AccF32(1.25)
    a.madd(x, h)
    assert a.get() == seq_f32(1.25, x * h)  # x * h: float32 products


@pytest.mark.parametrize("nx,nh", [(40, 40), (1000, 1000), (100, 37), (37, 100), (4097, 5000)])
def test_f32_madd_within_the_bound_over_the_shorter_operand(nx, nh):
    x, h = f32(nx, seed=4, scale=2), f32(nh, seed=5)
    n = min(nx, nh)
    a = accumulator.AccF32(-3.0)
    a.madd(x, h)
    prod = x[:n].astype(np.float64) * h[:n].astype(np.float64)
    exact = math.fsum([-3.0] + prod.tolist())
    # Each product is rounded once, then summed: n + 1 more roundings at most.
    mass = 3.0 + float(np.abs(prod).sum())
    assert abs(a.get() - exact) <= gamma(n + 1, U32) * mass


@pytest.mark.parametrize("cls", [accumulator.AccF32, accumulator.AccCf64])
@pytest.mark.parametrize("nx,nh", [(0, 5), (5, 0), (0, 0)])
def test_an_empty_operand_adds_nothing(cls, nx, nh):
    a = cls(-0.0)
    x = np.ones(nx, np.float32 if cls is accumulator.AccF32 else complex)
    a.madd(x, np.ones(nh, np.float32))
    a.steps(x[:0])
    a.add2d(np.zeros((0, 3), x.dtype))
    # The sign of a negative zero total survives: nothing was added at all.
    assert math.copysign(1.0, complex(a.get()).real) == -1.0


# ---------------------------------------------------------------- AccCf64 sums


def block_then_total(acc, x):
    """The block summed by itself from zero, then added to the total."""
    s = 0j
    for v in x:
        s += complex(v)
    return acc + s if len(x) else acc


@pytest.mark.parametrize("n", [1, 2, 3])
def test_cf64_short_blocks_are_summed_first_then_added(n):
    x = c128(n, seed=n) * 1e3
    c = accumulator.AccCf64(0.1 - 0.7j)
    c.steps(x)
    assert c.get() == block_then_total(0.1 - 0.7j, x)


def test_cf64_block_sum_is_added_once_not_sample_by_sample():
    # With a total of 2**53 each +1 alone is lost (ties to even), their sum 2 is not.
    big = complex(2.0 ** 53, -(2.0 ** 53))
    x = [1 - 1j, 1 - 1j]
    sequential = big
    for v in x:
        sequential += v
    assert sequential == big  # the orders do differ on these values
    c = accumulator.AccCf64(big)
    c.steps(x)
    assert c.get() == big + (2 - 2j)


@pytest.mark.parametrize("n", [4, 7, 8, 9, 16, 100, 1000, 4097, 50_001])
def test_cf64_steps_within_the_float64_bound(n):
    x = c128(n, seed=n)
    start = 3.5 + 1e3j
    c = accumulator.AccCf64(start)
    c.steps(x)
    got = c.get()
    for part in ("real", "imag"):
        s, xs = getattr(start, part), getattr(x, part)
        exact = math.fsum([s] + xs.tolist())
        bound = gamma(n + 1, U64) * (abs(s) + float(np.abs(xs).sum()))
        assert abs(getattr(got, part) - exact) <= bound, part
    np.testing.assert_allclose(got, start + np.sum(x), rtol=1e-12)


@pytest.mark.parametrize("nx,nh", [(1, 1), (5, 5), (64, 64), (1000, 300), (300, 1000)])
def test_cf64_madd_is_exactly_the_sequential_float64_loop(nx, nh):
    x = c128(nx, seed=7) * 1e2
    h = f32(nh, seed=8)
    start = -2.0 + 0.5j
    c = accumulator.AccCf64(start)
    c.madd(x, h)
    re, im = start.real, start.imag
    for v, w in zip(x, h):
        w = float(w)  # the float32 weight widened exactly
        re += v.real * w
        im += v.imag * w
    got = c.get()
    assert bits(got.real) == bits(re) and bits(got.imag) == bits(im)


def test_cf64_madd_weights_are_float32():
    c = accumulator.AccCf64()
    c.madd([1 + 1j], [0.1])
    w = float(np.float32(0.1))
    assert c.get() == complex(w, w) != 0.1 + 0.1j


# ---------------------------------------------------------------- flat forms


@pytest.mark.parametrize("cls,dtype", [(accumulator.AccF32, np.float32),
                                       (accumulator.AccCf64, np.complex128)])
@pytest.mark.parametrize("shape", [(3, 5), (2, 3, 7), (40, 40), (1, 1)])
def test_add2d_and_madd2d_equal_their_flat_twins(cls, dtype, shape):
    n = int(np.prod(shape))
    x = (f32(n, seed=9) if dtype is np.float32 else c128(n, seed=9)).astype(dtype).reshape(shape)
    h = f32(n + 3, seed=10).reshape(-1, 1)
    a, b = cls(0.5), cls(0.5)
    a.add2d(x)
    b.steps(x.ravel())
    assert a.get() == b.get()
    a.madd2d(x, h)
    b.madd(x.ravel(), h.ravel())
    assert a.get() == b.get()
    # A 2-D block given to the 1-D methods is read the same way.
    a.steps(x)
    a.madd(x, h)
    b.steps(x.ravel())
    b.madd(x.ravel(), h.ravel())
    assert a.get() == b.get()


def test_non_contiguous_inputs_are_read_in_logical_order():
    x = f32(200, seed=11)
    a, b = accumulator.AccF32(), accumulator.AccF32()
    a.steps(x[::3])
    b.steps(np.ascontiguousarray(x[::3]))
    assert a.get() == b.get()
    m = x[:100].reshape(10, 10)
    a.add2d(m.T)
    b.add2d(np.ascontiguousarray(m.T))
    assert a.get() == b.get()


# ---------------------------------------------------------------- state blobs


@pytest.mark.parametrize("cls,v,tag,size", [
    (accumulator.AccF32, -6.5, b"ACCF", 20),
    (accumulator.AccCf64, 1.25 - 3e-300j, b"ACCC", 32),
])
def test_blob_layout(cls, v, tag, size):
    blob = cls(v).get_state()
    assert len(blob) == size == cls().state_bytes()
    assert blob[:4] == tag
    assert struct.unpack_from("<HBBII", blob, 4) == (1, 1, 0, size, 0)
    if cls is accumulator.AccF32:
        assert struct.unpack_from("<f", blob, 16) == (v,)
    else:
        assert struct.unpack_from("<dd", blob, 16) == (v.real, v.imag)


@pytest.mark.parametrize("cls,payload", [
    (accumulator.AccF32, struct.pack("<f", 42.75)),
    (accumulator.AccCf64, struct.pack("<dd", -1.5, 2.0 ** -1060)),
])
def test_a_written_blob_sets_the_total(cls, payload):
    head = cls().get_state()[:16]
    a = cls(7)
    a.set_state(head + payload)
    want = struct.unpack("<f", payload)[0] if len(payload) == 4 else complex(*struct.unpack("<dd", payload))
    assert a.get() == want
    # Any float payload is a valid total, NaN and infinity included.
    nan = struct.pack("<f", math.nan) if len(payload) == 4 else struct.pack("<dd", math.inf, math.nan)
    a.set_state(head + nan)
    assert a.get_state()[16:] == nan


@pytest.mark.parametrize("cls,x", [(accumulator.AccF32, f32(1000, seed=12)),
                                   (accumulator.AccCf64, c128(1000, seed=12))])
def test_blob_continuation_is_bit_exact(cls, x):
    """A total carried through a blob continues exactly as the uninterrupted one."""
    h = f32(1000, seed=13)
    ref = cls(0.25)
    ref.steps(x[:333])
    twin = cls()
    twin.set_state(ref.get_state())
    for a in (ref, twin):
        a.steps(x[333:])
        a.madd(x, h)
        a.step(x[0])
    assert ref.get_state() == twin.get_state()
    assert ref.dump() == twin.dump()


def test_blobs_of_the_other_type_are_refused():
    f, c = accumulator.AccF32(1), accumulator.AccCf64(1j)
    for a, other in [(f, c), (c, f)]:
        before = a.get_state()
        with pytest.raises(ValueError, match="^state blob size mismatch$"):
            a.set_state(other.get_state())
        assert a.get_state() == before


@pytest.mark.parametrize("cls", [accumulator.AccF32, accumulator.AccCf64])
@pytest.mark.parametrize("offset,value", [(0, b"ATRC"), (4, b"\x02\x00"), (6, b"\x00"),
                                          (8, b"\x10\x00\x00\x00")])
def test_header_fields_are_checked(cls, offset, value):
    a = cls(3)
    blob = bytearray(a.get_state())
    blob[offset:offset + len(value)] = value
    with pytest.raises(ValueError, match="^set_state rejected the blob$"):
        a.set_state(bytes(blob))
    assert a.get() == 3


# ---------------------------------------------------------------- refusals


F32_BAD_ARRAYS = [np.zeros(3), np.zeros(3, complex), np.zeros(3, np.complex64), np.zeros(3, np.int64)]
CF64_BAD_ARRAYS = [np.zeros(3, np.clongdouble), np.array(["a", "b"])]


BAD_SAMPLES = ([(accumulator.AccF32, b) for b in F32_BAD_ARRAYS]
               + [(accumulator.AccCf64, b) for b in CF64_BAD_ARRAYS])


@pytest.mark.parametrize("cls,bad", BAD_SAMPLES,
                         ids=[f"{c.__name__}-{b.dtype}" for c, b in BAD_SAMPLES])
@pytest.mark.parametrize("call", [
    lambda a, bad: a.steps(bad),
    lambda a, bad: a.add2d(bad),
    lambda a, bad: a.madd(bad, np.ones(3, np.float32)),
    lambda a, bad: a.madd2d(bad, np.ones(3, np.float32)),
], ids=["steps", "add2d", "madd-x", "madd2d-x"])
def test_unsafe_sample_casts_are_refused_without_touching_the_total(cls, bad, call):
    a = cls(2)
    with pytest.raises((TypeError, ValueError)):
        call(a, bad)
    assert a.get() == 2


@pytest.mark.parametrize("cls,x", [(accumulator.AccF32, np.ones(3, np.float32)),
                                   (accumulator.AccCf64, np.ones(3, complex))])
@pytest.mark.parametrize("bad_h", [np.ones(3), np.ones(3, complex), np.ones(3, np.int32), "abc"],
                         ids=["float64", "complex", "int32", "str"])
@pytest.mark.parametrize("name", ["madd", "madd2d"])
def test_weights_are_float32_and_a_bad_one_leaves_the_total(cls, x, bad_h, name):
    a = cls(2)
    with pytest.raises((TypeError, ValueError)):
        getattr(a, name)(x, bad_h)
    assert a.get() == 2


def test_safe_casts_are_accepted():
    a = accumulator.AccF32()
    a.steps(np.array([1, 2], np.int16))
    a.steps(np.array([True, False]))
    a.madd(np.array([1, 2], np.uint8), np.array([3, 4], np.float16))
    assert a.get() == 15.0
    c = accumulator.AccCf64()
    c.steps(np.array([1 + 2j], np.complex64))
    c.steps(np.array([0.5]))
    c.steps(np.array([3], np.int64))
    assert c.get() == 4.5 + 2j


@pytest.mark.parametrize("cls", [accumulator.AccF32, accumulator.AccCf64])
@pytest.mark.parametrize("call", [
    lambda a: a.step(),
    lambda a: a.step(1, 2),
    lambda a: a.step(x=1),
    lambda a: a.step("1"),
    lambda a: a.set_acc(None),
    lambda a: a.set_acc(v=1),
    lambda a: a.steps(),
    lambda a: a.steps(x=[1]),
    lambda a: a.steps([1], [2]),
    lambda a: a.add2d(),
    lambda a: a.add2d([1], [2]),
    lambda a: a.madd([1]),
    lambda a: a.madd([1], [1], [1]),
    lambda a: a.madd2d(x=[1]),
    lambda a: a.madd([1], [1], y=[1]),
    lambda a: a.get(1),
    lambda a: a.get_acc(1),
    lambda a: a.dump(1),
], ids=["step-none", "step-two", "step-kw", "step-str", "set-none", "set-kw", "steps-none",
        "steps-kw", "steps-two", "add2d-none", "add2d-two", "madd-one", "madd-three",
        "madd2d-no-h", "madd-bad-kw", "get-arg", "get_acc-arg", "dump-arg"])
def test_argument_errors_are_type_errors_and_change_nothing(cls, call):
    a = cls(2)
    with pytest.raises(TypeError):
        call(a)
    assert a.get() == 2


def test_keywords_that_are_accepted():
    a = accumulator.AccF32(acc=1.0)
    a.add2d(x=[1, 2])
    a.madd(x=[1, 2], h=[1, 1])
    a.madd2d(h=[[2]], x=[[1]])
    assert a.get() == 9.0
    assert accumulator.AccCf64(acc=1j).get() == 1j


@pytest.mark.parametrize("make", [
    lambda: accumulator.AccF32("1"),
    lambda: accumulator.AccF32(1j),
    lambda: accumulator.AccF32(acc=None),
    lambda: accumulator.AccF32(1, 2),
    lambda: accumulator.AccF32(value=1),
    lambda: accumulator.AccCf64("1j"),
    lambda: accumulator.AccCf64(1, 2),
    lambda: accumulator.AccCf64(real=1),
])
def test_constructor_refusals(make):
    with pytest.raises(TypeError):
        make()


@pytest.mark.parametrize("cls,x", [(accumulator.AccF32, np.float32(2.5)),
                                   (accumulator.AccCf64, np.complex128(1 + 1j))])
def test_numpy_scalars_are_taken_as_numbers_and_as_blocks(cls, x):
    a = cls()
    a.step(x)
    a.steps(x)  # a 0-d array-like is a block of one sample
    a.add2d(x)
    assert a.get() == 3 * x
