"""Every korvana type, described once for the shared protocol tests.

Add an entry per new type. Each entry says how to build a valid object, one
valid call of each of its own methods, its getters, its bounded outputs (for the
``out=`` rules) and, for stateful types, how to advance its state.
"""

from __future__ import annotations

import itertools
import os
import tempfile
from dataclasses import dataclass, field
from typing import Any, Callable

import numpy as np

from korvana import spectral
from korvana import acquire
from korvana import accumulator
from korvana import coding
from korvana import filter
from korvana import agc
from korvana import telemetry
from korvana import scrivex
from korvana import corvel


@dataclass(frozen=True)
class Bounded:
    """One method with a bounded output and an ``out=`` argument."""

    method: str
    dtype: Any
    # call(obj, out) -> result: a valid call of the method passing out=out.
    call: Callable[[Any, Any], Any]
    # need(obj) -> the capacity that call requires.
    need: Callable[[Any], int]
    # prepare(obj): whatever must happen first for the call to produce output.
    prepare: Callable[[Any], None] = lambda obj: None


@dataclass(frozen=True)
class Matched:
    """One method with a matched output: one element per input element, ``out=``."""

    method: str
    dtype: Any
    # call(obj, x, out) -> result: a valid call of the method on input x passing out=out.
    call: Callable[[Any, Any, Any], Any]
    # A valid input.
    x: Any


@dataclass(frozen=True)
class TypeCase:
    id: str
    make: Callable[[], Any]
    # Every public method other than destroy/__enter__/__exit__, with one valid call.
    methods: dict[str, Callable[[Any], Any]]
    getters: tuple[str, ...]
    bounded: tuple[Bounded, ...] = ()
    # feed(obj) -> comparable output; advances the state. Stateful types only.
    feed: Callable[[Any], Any] | None = None
    # A constructor call whose negative unsigned argument wraps and is refused.
    wrapped: Callable[[], Any] | None = None
    wrapped_error: tuple[type, str] | None = None
    # Another valid configuration whose state blob has a different length.
    make_other_size: Callable[[], Any] | None = None
    # repr of a fresh make().
    repr: str = ""
    # Calls whose argument conversion can run the caller's code: name ->
    # call(obj, wrap), passing an input through wrap(value), which returns an
    # object that runs a hook when NumPy or the float conversion reads it.
    reentrant: dict[str, Callable[[Any, Callable[[Any], Any]], Any]] = field(default_factory=dict)
    matched: tuple[Matched, ...] = ()
    # False for a type that refuses pickling and copying with TypeError.
    travels: bool = True
    # Other names of destroy (the capture writer's close).
    destroy_aliases: tuple[str, ...] = ()
    # The RuntimeError text of a call after destroy, and the repr then (default
    # "<module.Type destroyed>").
    gone: str = "destroyed"
    gone_repr: str = ""
    # Methods parse their arguments before looking at the core handle, so the
    # caller's conversion code runs outside the call (the type tests that itself).
    args_first: bool = False


def _c64(n, seed=1):
    r = np.random.default_rng(seed)
    return (r.standard_normal(n) + 1j * r.standard_normal(n)).astype(np.complex64)


def _fft_methods(n, complex_in):
    x32 = _c64(n)
    x64 = x32.astype(np.complex128)
    m = {
        "execute_cf64": lambda o: o.execute_cf64(x64),
        "execute_cf32": lambda o: o.execute_cf32(x32),
        "execute_inplace_cf64": lambda o: o.execute_inplace_cf64(x64),
        "execute_inplace_cf32": lambda o: o.execute_inplace_cf32(x32),
        "execute_cf64_max_out": lambda o: o.execute_cf64_max_out(),
        "execute_cf32_max_out": lambda o: o.execute_cf32_max_out(),
        "execute_inplace_cf64_max_out": lambda o: o.execute_inplace_cf64_max_out(),
        "execute_inplace_cf32_max_out": lambda o: o.execute_inplace_cf32_max_out(),
        "reset": lambda o: o.reset(),
    }
    if complex_in:
        m["execute_ci16"] = lambda o: o.execute_ci16(np.zeros(2 * n, np.int16))
        m["execute_ci8"] = lambda o: o.execute_ci8(np.zeros(2 * n, np.int8))
    return m


def _fft_bounded(n):
    x32 = _c64(n)
    x64 = x32.astype(np.complex128)
    out = []
    for name, x, dt in [
        ("execute_cf64", x64, np.complex128),
        ("execute_cf32", x32, np.complex64),
        ("execute_inplace_cf64", x64, np.complex128),
        ("execute_inplace_cf32", x32, np.complex64),
    ]:
        out.append(
            Bounded(name, dt, lambda o, buf, name=name, x=x: getattr(o, name)(x, out=buf), lambda o: n)
        )
    return tuple(out)


def _psd_frame(o):
    o.accumulate(_c64(64))


def _psd_methods():
    bands = np.array([-100.0, 100.0, 200.0, 300.0])
    return {
        "accumulate": lambda o: o.accumulate(_c64(64)),
        "accumulate_real": lambda o: o.accumulate_real(_c64(64).real),
        "reset": lambda o: o.reset(),
        "psd_db": lambda o: o.psd_db(),
        "psd_dbhz": lambda o: o.psd_dbhz(),
        "power_twosided": lambda o: o.power_twosided(),
        "power_onesided": lambda o: o.power_onesided(),
        "psd_db_max_out": lambda o: o.psd_db_max_out(),
        "psd_dbhz_max_out": lambda o: o.psd_dbhz_max_out(),
        "power_twosided_max_out": lambda o: o.power_twosided_max_out(),
        "power_onesided_max_out": lambda o: o.power_onesided_max_out(),
        "band_power": lambda o: o.band_power(bands),
        "band_power_max_out": lambda o: o.band_power_max_out(),
        "total_band_power": lambda o: o.total_band_power(bands),
        "occupied_bw": lambda o: o.occupied_bw(0.99),
        "noise_floor": lambda o: o.noise_floor(),
        "snr": lambda o: o.snr(-100.0, 100.0),
        "sfdr": lambda o: o.sfdr(-120.0),
    }


def _psd_bounded():
    out = [
        Bounded(name, np.float32, lambda o, buf, name=name: getattr(o, name)(out=buf),
                need, prepare=_psd_frame)
        for name, need in [
            ("psd_db", lambda o: 64),
            ("psd_dbhz", lambda o: 64),
            ("power_twosided", lambda o: 64),
            ("power_onesided", lambda o: 33),
        ]
    ]
    bands = np.array([-100.0, 100.0, 200.0, 300.0, 0.0])
    out.append(Bounded("band_power", np.float32, lambda o, buf: o.band_power(bands, out=buf),
                       lambda o: 5, prepare=_psd_frame))
    return tuple(out)


CASES: list[TypeCase] = [
    TypeCase(
        id="spectral.FFT",
        repr="spectral.FFT(n=48, sign=-1)",
        make=lambda: spectral.FFT(n=48),
        methods=_fft_methods(48, True),
        getters=("n", "sign"),
        bounded=_fft_bounded(48),
        reentrant={
            "execute_cf32": lambda o, w: o.execute_cf32(w(_c64(48))),
            "execute_inplace_cf64": lambda o, w: o.execute_inplace_cf64(w(_c64(48).astype(complex))),
            "execute_ci16": lambda o, w: o.execute_ci16(w(np.ones(96, np.int16))),
        },
        wrapped=lambda: spectral.FFT(n=-1),
        wrapped_error=(MemoryError, "fft_create returned NULL"),
    ),
    TypeCase(
        id="spectral.FFT2D",
        repr="spectral.FFT2D(ny=4, nx=6, sign=-1)",
        make=lambda: spectral.FFT2D(ny=4, nx=6),
        methods=_fft_methods(24, False),
        getters=("ny", "nx", "sign"),
        bounded=_fft_bounded(24),
        reentrant={"execute_cf64": lambda o, w: o.execute_cf64(w(_c64(24).astype(complex)))},
        wrapped=lambda: spectral.FFT2D(ny=-4, nx=4),
        wrapped_error=(MemoryError, "fft2d_create returned NULL"),
    ),
    TypeCase(
        id="spectral.PSD",
        repr="spectral.PSD(n=64, fs=1000.0, window='hann', mode='exp', nfft=64, count=0)",
        make=lambda: spectral.PSD(n=64, fs=1e3, mode="exp", alpha=0.25),
        methods=_psd_methods(),
        getters=("n", "nfft", "fs", "full_scale", "bits", "enbw", "rbw", "count", "skipped_frames",
                 "mode"),
        bounded=_psd_bounded(),
        reentrant={
            "accumulate": lambda o, w: o.accumulate(w(_c64(128))),
            "accumulate_real": lambda o, w: o.accumulate_real(w(_c64(64).real)),
            "band_power": lambda o, w: o.band_power(w(np.array([-100.0, 100.0]))),
            "total_band_power": lambda o, w: o.total_band_power(w(np.array([-100.0, 100.0]))),
            "snr": lambda o, w: o.snr(w(-100.0), 100.0),
        },
        feed=lambda o: (o.accumulate(_c64(64, seed=o.count + 1)), o.psd_db())[1],
        wrapped=lambda: spectral.PSD(n=-1),
        wrapped_error=(MemoryError, "psd_create returned NULL"),
        make_other_size=lambda: spectral.PSD(n=128),
    ),
    TypeCase(
        id="accumulator.AccTrace",
        repr="accumulator.AccTrace(n=16, mode='exp', alpha=0.25, count=0)",
        make=lambda: accumulator.AccTrace(n=16, mode="exp", alpha=0.25),
        methods={
            "accumulate": lambda o: o.accumulate(np.ones(16, np.float32)),
            "value": lambda o: o.value(),
            "value_max_out": lambda o: o.value_max_out(),
            "reset": lambda o: o.reset(),
        },
        getters=("n", "alpha", "count", "mode"),
        bounded=(
            Bounded(
                "value",
                np.float32,
                lambda o, buf: o.value(out=buf),
                lambda o: 16,
                prepare=lambda o: o.accumulate(np.arange(16, dtype=np.float32)),
            ),
        ),
        feed=lambda o: (o.accumulate(_c64(16, seed=o.count + 1).real), o.value())[1],
        reentrant={
            "accumulate": lambda o, w: o.accumulate(w(np.ones(16, np.float32))),
            "alpha": lambda o, w: setattr(o, "alpha", w(0.5)),
        },
        wrapped=lambda: accumulator.AccTrace(n=-1),
        wrapped_error=(MemoryError, "acc_trace_create returned NULL"),
        make_other_size=lambda: accumulator.AccTrace(n=8),
    ),
]


# ---------------------------------------------------------------- scalar accumulators


def _f32(n, seed=1):
    return np.random.default_rng(seed).standard_normal(n).astype(np.float32)


def _scalar_case(cls, sample, start, repr_, other):
    """AccF32 / AccCf64: the same methods over float32 or complex128 samples."""
    x = sample(40)
    h = _f32(40, seed=2)
    return TypeCase(
        id=f"accumulator.{cls.__name__}",
        repr=repr_,
        make=lambda: cls(start),
        methods={
            "step": lambda o: o.step(1.5),
            "steps": lambda o: o.steps(x),
            "madd": lambda o: o.madd(x, h),
            "add2d": lambda o: o.add2d(x.reshape(5, 8)),
            "madd2d": lambda o: o.madd2d(x.reshape(8, 5), h.reshape(4, 10)),
            "get": lambda o: o.get(),
            "get_acc": lambda o: o.get_acc(),
            "set_acc": lambda o: o.set_acc(2.0),
            "dump": lambda o: o.dump(),
            "reset": lambda o: o.reset(),
        },
        getters=(),
        feed=lambda o: (o.steps(x), o.madd(x[:13], h), o.step(0.25), o.get())[-1],
        reentrant={
            "step": lambda o, w: o.step(w(1.0)),
            "set_acc": lambda o, w: o.set_acc(w(3.0)),
            "steps": lambda o, w: o.steps(w(x)),
            "add2d": lambda o, w: o.add2d(w(x)),
            "madd": lambda o, w: o.madd(x, w(h)),
            "madd2d": lambda o, w: o.madd2d(w(x), h),
        },
        # The other scalar type's blob has another length.
        make_other_size=other,
    )


CASES.extend([
    _scalar_case(accumulator.AccF32, _f32, 1.5, "accumulator.AccF32(acc=1.5)",
                 lambda: accumulator.AccCf64()),
    _scalar_case(accumulator.AccCf64, lambda n: _c64(n).astype(np.complex128), 1 - 2j,
                 "accumulator.AccCf64(acc=(1-2j))", lambda: accumulator.AccF32()),
])


# ---------------------------------------------------------------- coding

_K7 = [0o171, 0o133]


def _bits(n, seed=1):
    return np.random.default_rng(seed).integers(0, 2, n).astype(np.uint8)


def _soft(n, seed=1):
    return np.random.default_rng(seed).standard_normal(n).astype(np.float32)


def _viterbi_feed(o):
    # Each call decodes fresh symbols; the seed follows the decoder's own progress.
    return o.decode(_soft(64, seed=len(o.get_state()) + o.get_state()[24]))


def _interleaver_methods(il_cls, with_interleave):
    m = {
        "deinterleave": lambda o: o.deinterleave(_bits(24)),
        "deinterleave_soft": lambda o: o.deinterleave_soft(_soft(24)),
        "deinterleave_max_out": lambda o: o.deinterleave_max_out(24),
        "deinterleave_soft_max_out": lambda o: o.deinterleave_soft_max_out(24),
        "reset": lambda o: o.reset(),
    }
    if with_interleave:
        m["interleave"] = lambda o: o.interleave(_bits(24))
        m["interleave_max_out"] = lambda o: o.interleave_max_out(24)
    return m


def _interleaver_bounded(with_interleave):
    b = [
        Bounded("deinterleave_soft", np.float32,
                lambda o, buf: o.deinterleave_soft(_soft(24), out=buf), lambda o: 24),
        Bounded("deinterleave", np.uint8, lambda o, buf: o.deinterleave(_bits(24), out=buf),
                lambda o: 24),
    ]
    if with_interleave:
        b.append(Bounded("interleave", np.uint8, lambda o, buf: o.interleave(_bits(24), out=buf),
                         lambda o: 24))
    return tuple(b)


_IL_GETTERS = ("rows", "cols", "unit_bits", "block_bits", "burst_len", "separation")
_IL_REFUSED = ("Interleaver: rows, cols and unit_bits must all be non-zero, and their product "
               "must fit a size_t")

CASES.extend([
    TypeCase(
        id="coding.ConvEncoder",
        repr="coding.ConvEncoder(poly=[121, 91], k=7, invert=0)",
        make=lambda: coding.ConvEncoder(_K7, k=7),
        methods={
            "encode": lambda o: o.encode(_bits(16)),
            "encode_max_out": lambda o: o.encode_max_out(16),
            "reset": lambda o: o.reset(),
        },
        getters=(),
        bounded=(Bounded("encode", np.uint8, lambda o, buf: o.encode(_bits(9), out=buf),
                         lambda o: 18),),
        feed=lambda o: o.encode(_bits(13, seed=o.get_state()[16] + 1)),
        reentrant={"encode": lambda o, w: o.encode(w(_bits(16)))},
        wrapped=lambda: coding.ConvEncoder(_K7, k=-1),
        wrapped_error=(ValueError, "ConvEncoder: not a usable code (need 1 to 6 non-zero "
                                   "polynomials, each under 2**k, and 2 <= k <= 9)"),
    ),
    TypeCase(
        id="coding.Viterbi",
        repr="coding.Viterbi(poly=[121, 91], k=7, invert=0, depth=12)",
        make=lambda: coding.Viterbi(_K7, k=7, depth=12),
        methods={
            "decode": lambda o: o.decode(_soft(40)),
            "decode_max_out": lambda o: o.decode_max_out(40),
            "reset": lambda o: o.reset(),
        },
        getters=("kernel",),
        # 30 branches of a fresh depth-12 decoder emit 30 - 11 bits.
        bounded=(Bounded("decode", np.uint8, lambda o, buf: o.decode(_soft(60), out=buf),
                         lambda o: 19),),
        feed=_viterbi_feed,
        reentrant={"decode": lambda o, w: o.decode(w(_soft(40)))},
        wrapped=lambda: coding.Viterbi(_K7, k=7, depth=-1),
        wrapped_error=(ValueError, "Viterbi: not a usable code (need 1 to 6 non-zero "
                                   "polynomials, each under 2**k, 2 <= k <= 9, and depth >= 1)"),
        make_other_size=lambda: coding.Viterbi(_K7, k=7, depth=13),
    ),
    TypeCase(
        id="coding.ReedSolomon",
        repr=("coding.ReedSolomon(nroots=32, symbol_bits=8, field_poly=29, first_root=1, "
              "root_stride=1)"),
        make=lambda: coding.ReedSolomon(nroots=32),
        methods={
            "encode": lambda o: o.encode(np.zeros(223, np.uint8)),
            "encode_max_out": lambda o: o.encode_max_out(223),
            "decode": lambda o: o.decode(np.zeros(255, np.uint8)),
            "syndromes": lambda o: o.syndromes(np.zeros(255, np.uint8)),
            "syndromes_max_out": lambda o: o.syndromes_max_out(255),
            "codeword_ok": lambda o: o.codeword_ok(np.zeros(255, np.uint8)),
            "generator": lambda o: o.generator(np.zeros(33, np.uint8)),
        },
        getters=("n", "k", "e", "nroots", "symbol_bits"),
        reentrant={
            "encode": lambda o, w: o.encode(w(np.zeros(223, np.uint8))),
            "codeword_ok": lambda o, w: o.codeword_ok(w(np.zeros(255, np.uint8))),
            "syndromes_max_out": lambda o, w: o.syndromes_max_out(w(255)),
        },
        bounded=(
            Bounded("encode", np.uint8,
                    lambda o, buf: o.encode(np.arange(223, dtype=np.uint8), out=buf), lambda o: 255),
            Bounded("syndromes", np.uint8,
                    lambda o, buf: o.syndromes(np.arange(255, dtype=np.uint8), out=buf),
                    lambda o: 32),
        ),
        wrapped=lambda: coding.ReedSolomon(nroots=-2),
        wrapped_error=(ValueError, "ReedSolomon: not a usable code \u2014 need an even nroots in "
                                   "2..64 leaving at least one information symbol, 2 <= "
                                   "symbol_bits <= 8, a PRIMITIVE field_poly, and a root_stride "
                                   "coprime with 2**symbol_bits - 1"),
    ),
    TypeCase(
        id="coding.Interleaver",
        repr="coding.Interleaver(rows=3, cols=4, unit_bits=1)",
        make=lambda: coding.Interleaver(rows=3, cols=4),
        methods=_interleaver_methods(coding.Interleaver, True),
        getters=_IL_GETTERS,
        bounded=_interleaver_bounded(True),
        reentrant={
            "interleave": lambda o, w: o.interleave(w(_bits(24))),
            "deinterleave_soft": lambda o, w: o.deinterleave_soft(w(_soft(24))),
        },
        wrapped=lambda: coding.Interleaver(rows=-1, cols=4),
        wrapped_error=(ValueError, _IL_REFUSED),
    ),
    TypeCase(
        id="coding.Deinterleaver",
        repr="coding.Deinterleaver(rows=3, cols=4, unit_bits=1)",
        make=lambda: coding.Deinterleaver(rows=3, cols=4),
        methods=_interleaver_methods(coding.Deinterleaver, False),
        getters=_IL_GETTERS,
        bounded=_interleaver_bounded(False),
        reentrant={"deinterleave": lambda o, w: o.deinterleave(w(_bits(24)))},
        wrapped=lambda: coding.Deinterleaver(rows=4, cols=-1),
        wrapped_error=(ValueError, _IL_REFUSED),
    ),
])


# ---------------------------------------------------------------- filter

_TAPS = np.array([0.5, -0.25, 0.125, 0.0625, -0.5], np.float32)


def _fir_feed(o):
    # Fresh input each call, seeded by the delay line the filter holds.
    return o.execute(_c64(7, seed=int(np.frombuffer(o.get_state()[16:20], np.uint8).sum()) + 1))


def _boxcar_feed(o):
    return o.steps(_c64(9, seed=o.get_state()[24] + 1))


# ---------------------------------------------------------------- agc, telemetry


def _agc_feed(o):
    # 37 samples: four whole chunks of 8 and a short one; then one per-sample step.
    y = o.steps(_c64(37, seed=5) * 3)
    return np.concatenate([y, [o.step(0.5 - 0.25j)]])


CASES.extend([
    TypeCase(
        id="filter.FIR",
        repr="filter.FIR(num_taps=5, is_real=True)",
        make=lambda: filter.FIR(_TAPS),
        methods={
            "execute": lambda o: o.execute(_c64(16)),
            "execute_max_out": lambda o: o.execute_max_out(),
            "reset": lambda o: o.reset(),
        },
        getters=("num_taps", "is_real"),
        bounded=(Bounded("execute", np.complex64, lambda o, buf: o.execute(_c64(11), out=buf),
                         lambda o: 11),),
        feed=_fir_feed,
        reentrant={"execute": lambda o, w: o.execute(w(_c64(16)))},
        make_other_size=lambda: filter.FIR(_TAPS[:3]),
    ),
    TypeCase(
        id="filter.MovingAverage",
        repr="filter.MovingAverage(len=5, gain=2.0)",
        make=lambda: filter.MovingAverage(len=5, gain=2.0),
        methods={
            "step": lambda o: o.step(1 + 2j),
            "steps": lambda o: o.steps(_c64(16)),
            "reset": lambda o: o.reset(),
        },
        getters=("len", "gain"),
        matched=(Matched("steps", np.complex64, lambda o, x, out: o.steps(x, out=out), _c64(21)),),
        feed=_boxcar_feed,
        reentrant={
            "step": lambda o, w: o.step(w(0.5)),
            "steps": lambda o, w: o.steps(w(_c64(16))),
            "gain": lambda o, w: setattr(o, "gain", w(0.5)),
        },
        wrapped=lambda: filter.MovingAverage(len=-1),
        wrapped_error=(MemoryError, "boxcar_create returned NULL"),
    ),
    TypeCase(
        id="agc.AGC",
        repr=("agc.AGC(ref_db=-3.0, loop_bw=0.01, alpha=0.1, decim=8, clip_db=120.0, "
              "gain_update_period=1)"),
        make=lambda: agc.AGC(ref_db=-3.0, loop_bw=0.01, alpha=0.1),
        methods={
            "step": lambda o: o.step(1 + 1j),
            "steps": lambda o: o.steps(_c64(16)),
            "reset": lambda o: o.reset(),
            "set_telemetry": lambda o: o.set_telemetry(None, "agc"),
        },
        getters=("gain_db", "applied_gain_db", "ref_db", "loop_bw", "alpha", "clip_db", "decim",
                 "gain_update_period"),
        matched=(Matched("steps", np.complex64, lambda o, x, out: o.steps(x, out=out), _c64(21)),),
        feed=_agc_feed,
        reentrant={
            "steps": lambda o, w: o.steps(w(_c64(16))),
            "step": lambda o, w: o.step(w(0.5)),
            "ref_db": lambda o, w: setattr(o, "ref_db", w(1.0)),
        },
    ),
    TypeCase(
        id="telemetry.Telemetry",
        repr="telemetry.Telemetry(capacity=64)",
        make=lambda: telemetry.Telemetry(capacity=64),
        methods={"read": lambda o: o.read(), "probes": lambda o: o.probes()},
        getters=("capacity", "stamp", "dropped", "pending", "_capsule"),
        reentrant={"stamp": lambda o, w: setattr(o, "stamp", w(5))},
        wrapped=lambda: telemetry.Telemetry(capacity=-1),
        wrapped_error=(MemoryError, "tlm_create returned NULL"),
        travels=False,
    ),
])


# ---------------------------------------------------------------- scrivex

# Captures made by the protocol tests land here and go when the run ends.
_CAPTURES = tempfile.TemporaryDirectory(prefix="korvana-protocol-")
_capture_no = itertools.count()


def _writer():
    path = os.path.join(_CAPTURES.name, f"w{next(_capture_no)}.blue")
    return scrivex.Writer(path, 1e6, file_type="blue", sample_type="ci16")


CASES.extend([
    TypeCase(
        id="scrivex.Writer",
        repr=("scrivex.Writer(fs=1000000.0, file_type='blue', sample_type='ci16', endian='le', "
              "fc=0.0, t0=0.0)"),
        make=_writer,
        methods={
            "write": lambda o: o.write(_c64(16)),
            "flush": lambda o: o.flush(),
            "track_clipping": lambda o: o.track_clipping(),
            "add_keyword": lambda o: o.add_keyword("GAIN", "D", 2.5),
        },
        getters=("peak_dbfs", "clip_fraction", "clipped"),
        reentrant={
            "write": lambda o, w: o.write(w(_c64(16))),
            "track_clipping": lambda o, w: o.track_clipping(w(1)),
            "add_keyword": lambda o, w: o.add_keyword("GAIN", "D", [w(1.5)]),
        },
        travels=False,
        destroy_aliases=("close",),
    ),
])


# ---------------------------------------------------------------- correlators and detectors


def _corr_bounded(n_out, frame):
    return (Bounded("execute", np.complex64, lambda o, buf: o.execute(frame, out=buf),
                    lambda o: max(n_out, frame.size), prepare=lambda o: o.execute(frame)),)


def _det_feed(o):
    # Uneven chunks: samples wait in the ring between calls.
    return o.push(_c64(11, seed=3 + o.count))


_REF16 = _c64(16, seed=5)
_REF2D = _c64(12, seed=6).reshape(3, 4)

CASES.extend([
    TypeCase(
        id="spectral.Corr",
        repr="spectral.Corr(n=16, dwell=2, n_out=32, count=0)",
        make=lambda: spectral.Corr(_REF16, dwell=2, n_out=32),
        methods={
            "execute": lambda o: o.execute(_c64(16)),
            "execute_max_out": lambda o: o.execute_max_out(),
            "reset": lambda o: o.reset(),
        },
        getters=("n", "n_out", "dwell", "count"),
        bounded=_corr_bounded(32, _c64(16, seed=2)),
        feed=lambda o: o.execute(_c64(16, seed=4 + o.count)),
        reentrant={"execute": lambda o, w: o.execute(w(_c64(16)))},
        wrapped=lambda: spectral.Corr(_REF16, n_out=-1),
        wrapped_error=(MemoryError, "corr_create returned NULL"),
        make_other_size=lambda: spectral.Corr(_c64(8), dwell=2),
    ),
    TypeCase(
        id="spectral.Corr2D",
        repr="spectral.Corr2D(ny=3, nx=4, dwell=2, ny_out=6, nx_out=8, col_out=-1, count=0)",
        make=lambda: spectral.Corr2D(_REF2D, dwell=2, ny_out=6, nx_out=8),
        methods={
            "execute": lambda o: o.execute(_c64(12)),
            "execute_max_out": lambda o: o.execute_max_out(),
            "reset": lambda o: o.reset(),
        },
        getters=("ny", "nx", "ny_out", "nx_out", "n_out", "dwell", "count", "col_out"),
        bounded=_corr_bounded(48, _c64(12, seed=2)),
        feed=lambda o: o.execute(_c64(12, seed=4 + o.count)),
        reentrant={"execute": lambda o, w: o.execute(w(_c64(12)))},
        wrapped=lambda: spectral.Corr2D(_REF2D, ny_out=-1),
        wrapped_error=(MemoryError, "corr2d_create returned NULL"),
        make_other_size=lambda: spectral.Corr2D(_c64(8).reshape(2, 4), dwell=2),
    ),
    TypeCase(
        id="spectral.CorrDetector",
        repr="spectral.CorrDetector(n=16, dwell=2, noise_lo=1, noise_hi=15, noise_mode='median', "
             "threshold=0.0)",
        make=lambda: spectral.CorrDetector(_REF16, dwell=2, noise_lo=1, noise_mode="median"),
        methods={
            "push": lambda o: o.push(_c64(40)),
            "reset": lambda o: o.reset(),
        },
        getters=("n", "dwell", "count", "ring_cap", "noise_lo", "noise_hi", "threshold",
                 "last_corr"),
        feed=_det_feed,
        reentrant={"push": lambda o, w: o.push(w(_c64(40)))},
        make_other_size=lambda: spectral.CorrDetector(_c64(1000), dwell=2),
    ),
    TypeCase(
        id="spectral.CorrDetector2D",
        repr="spectral.CorrDetector2D(ny=3, nx=4, dwell=2, noise_lo=0, noise_hi=11, "
             "noise_mode='max', threshold=1.5)",
        make=lambda: spectral.CorrDetector2D(_REF2D, dwell=2, noise_mode="max", threshold=1.5),
        methods={
            "push": lambda o: o.push(_c64(40)),
            "reset": lambda o: o.reset(),
        },
        getters=("ny", "nx", "n", "dwell", "count", "ring_cap", "noise_lo", "noise_hi",
                 "threshold", "last_corr"),
        feed=_det_feed,
        reentrant={"push": lambda o, w: o.push(w(_c64(40)))},
        make_other_size=lambda: spectral.CorrDetector2D(_c64(1000).reshape(20, 50), dwell=2),
    ),
])


# ---------------------------------------------------------------- carrier acquisition


def _acq_feed(o):
    # Chunks that are not whole blocks: a partial block waits in the carry.
    o.steps(_c64(37, seed=7 + o.n_blocks))
    return np.array([o.n_blocks, o.ready, o.residual_hz])


def _acq():
    # 8-sample blocks on a 32-bin spectrum keep the blob small.
    return acquire.CarrierAcquisition(8000.0, 1000.0, resolution_hz=1000.0, max_n_blocks=1000)


CASES.extend([
    TypeCase(
        id="acquire.CarrierAcquisition",
        repr="acquire.CarrierAcquisition(sample_rate_hz=8000.0, symbol_rate_hz=1000.0, "
             "sequential=True, nfft=32, n_blocks=0, ready=False)",
        make=_acq,
        methods={
            "steps": lambda o: o.steps(_c64(20)),
            "reset": lambda o: o.reset(),
        },
        getters=("ready", "residual_hz", "n_blocks", "dwell_target", "max_n_blocks", "nfft"),
        feed=_acq_feed,
        reentrant={"steps": lambda o, w: o.steps(w(_c64(16)))},
        wrapped=lambda: acquire.CarrierAcquisition(8000.0, 1000.0, zero_pad=-1),
        wrapped_error=(MemoryError, "carrier_acq_create returned NULL"),
        make_other_size=lambda: acquire.CarrierAcquisition(8000.0, 1000.0),
    ),
])


# ---------------------------------------------------------------- corvel

_PLAN_SCENE = '{"segments": [{"type": "bpsk", "snr": 6, "sps": 4, "num_samples": 64}]}'


def _plan_dump(o):
    with tempfile.TemporaryDirectory() as d:
        return o.dump(os.path.join(d, "plan.bin"))


CASES.extend([
    TypeCase(
        id="corvel.Plan",
        repr="korvana.wfm.Plan(length=64, n_sources=1)",
        make=lambda: corvel.Plan(_PLAN_SCENE),
        methods={
            "render": lambda o: o.render('{"snr": 3}'),
            "at": lambda o: o.at(3.0, 2),
            "length": lambda o: o.length(),
            "n_sources": lambda o: o.n_sources(),
            "anchor_seed": lambda o: o.anchor_seed(),
            "save": lambda o: o.save(),
            "dump": _plan_dump,
        },
        getters=(),
        destroy_aliases=("close",),
        gone="Plan is closed",
        gone_repr="<korvana.wfm.Plan closed>",
        args_first=True,
    ),
])
