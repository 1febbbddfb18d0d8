"""AGC.steps throughput and AGC.step call cost, against NumPy.

Run: python bench/bench_agc.py [--quick]

On the same 1 M complex64 samples and the same out= buffer, in one run:

- korvana: AGC.steps(x, out=out) at decim 8 and 1, without and with a telemetry
  ring attached (the ring is read out between calls, untimed, so every record is
  written and none dropped: the cost measured is the loop's own);
- the same chunk loop written with NumPy: one vectorised step per chunk of decim
  samples (gain ramp, power sum, clip), the loop update in Python floats;
- the floor of any gain control: np.multiply(x, np.float32(g), out=out), one
  vectorised pass over the block with a fixed gain.

Throughput is input samples per second; "x multiply" is korvana's rate over the
single multiply pass (1.0 = as fast as one multiply). AGC.step is timed per call
(one Python complex in and out) next to a bare Python call of a builtin on a complex.
"""

from __future__ import annotations

import math
import sys
import time
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).parent))
from _timing import best_time, parse_args, print_machine  # noqa: E402

from korvana import agc, telemetry  # noqa: E402


def fast_db_to_gain(d):
    o = min(max(d * 0.16609640474436813, -1023.0), 1023.0)
    t = math.floor(o)
    f = o - t
    u = f * 0.6931471805599453
    return math.ldexp(((((f * 0.028881132523331052 + 1 / 6) * u + 0.5) * u + 1) * u + 1), t)


def fast_power_db(v):
    m, e = math.frexp(v)
    m, e = 2 * m, e - 1
    s = (m - 1) / (m + 1)
    return 3.010299956639812 * (e + (s * s / 3 + 1) * (s * 2.885390081777927))


def numpy_steps(x, out, decim, ref_db=0.0, loop_bw=0.0025, alpha=0.05, clip=999451.5):
    """The chunk loop with NumPy: per chunk, one vectorised ramp, power sum and clip."""
    av = -math.expm1(decim * math.log1p(-alpha)) if decim > 1 else alpha
    kv = -math.expm1(decim * math.log1p(-4 * loop_bw)) if decim > 1 else 4 * loop_bw
    ramp = np.arange(1, decim + 1, dtype=np.float64) / decim
    a, gain_db, p_avg = 1.0, 0.0, 1.0
    xf, of = x.view(np.float32).reshape(-1, 2), out.view(np.float32).reshape(-1, 2)
    for i in range(0, x.size, decim):
        e = fast_db_to_gain(gain_db)
        g = (a + ramp * (e - a)).astype(np.float32)[:, None]
        y = np.multiply(xf[i:i + decim], g, out=of[i:i + decim])
        s = float(np.dot(y.ravel(), y.ravel()))
        np.clip(y, -clip, clip, out=y)
        p_avg += av * (min(s / decim, 2.0**257) - p_avg)
        gain_db += kv * (ref_db - fast_power_db(p_avg + 1e-30))
        a = e
    return out


def paired_times(plain, attached, tlm, x, out, calls):
    """Best seconds per steps() call of a plain and an attached loop, timed in
    alternation so both see the same machine load. The ring is read out after each
    attached call, untimed: every record is written, none dropped, and the cost
    measured is the loop's own."""
    best_plain = best_attached = float("inf")
    for _ in range(calls):
        t0 = time.perf_counter()
        plain.steps(x, out=out)
        t1 = time.perf_counter()
        attached.steps(x, out=out)
        t2 = time.perf_counter()
        tlm.read()
        best_plain, best_attached = min(best_plain, t1 - t0), min(best_attached, t2 - t1)
    return best_plain, best_attached


def main():
    args = parse_args(__doc__)
    print_machine()
    n = 1 << 12 if args.quick else 1 << 20
    n_numpy = n if args.quick else 1 << 16  # the NumPy loop is timed on a slice
    rng = np.random.default_rng(1)
    x = ((rng.standard_normal(n) + 1j * rng.standard_normal(n)) * 0.3).astype(np.complex64)
    out = np.empty_like(x)
    g = np.float32(0.5)

    t_mul = best_time(lambda: np.multiply(x, g, out=out))
    rate = lambda t, m=n: m / t / 1e6  # noqa: E731
    print(f"{n} complex64 samples per call, out= given; MS/s = million input samples per second")
    print(f"np.multiply(x, float32, out=out): {rate(t_mul):.1f} MS/s (the single-pass floor)")
    print(f"{'decim':>5} {'korvana':>9} {'x multiply':>11} {'+telemetry':>11} {'tlm cost':>9} "
          f"{'numpy loop':>11} {'x numpy':>8}")
    for decim in (8, 1):
        a, b, tlm = agc.AGC(), agc.AGC(), telemetry.Telemetry(capacity=1 << 21)
        a.decim = b.decim = decim
        b.set_telemetry(tlm, "bench")
        t_k, t_t = paired_times(a, b, tlm, x, out, 5 if args.quick else 40)
        xs, os_ = x[:n_numpy], out[:n_numpy]
        t_np = best_time(lambda: numpy_steps(xs, os_, decim), min_total=0.02, repeats=2)
        t_np *= n / n_numpy
        print(f"{decim:>5} {rate(t_k):>9.1f} {t_mul / t_k:>11.2f} {rate(t_t):>11.1f} "
              f"{(t_t / t_k - 1) * 100:>8.1f}% {rate(t_np):>11.3f} {t_np / t_k:>8.0f}")

    a = agc.AGC()
    v = 0.3 + 0.4j
    reps = 2000 if args.quick else 200000
    loop = range(reps)

    def steps_per_call():
        for _ in loop:
            a.step(v)

    def bare_call():
        for _ in loop:
            abs(v)

    t_step = best_time(steps_per_call, min_total=0.02, repeats=3) / reps
    t_bare = best_time(bare_call, min_total=0.02, repeats=3) / reps
    print(f"AGC.step: {t_step * 1e9:.0f} ns per call (a bare builtin call on a complex: "
          f"{t_bare * 1e9:.0f} ns)")


if __name__ == "__main__":
    main()
