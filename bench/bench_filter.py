"""FIR filter and moving average against SciPy, NumPy and a compiled dot-product loop.

Run: python bench/bench_filter.py [--quick]

FIR.execute filters complex64 samples with out= (16, 64 and 256 real or complex
taps) beside scipy.signal.lfilter, np.convolve (a whole-array convolution, not
streaming) and, for real taps, a C++ streaming loop that takes one SIMD dot
product of the taps with the sliding window per output (bench/fir_dot.cpp, which
also reports the kernel build korvana's core runs, and times the core's real-tap
path on every kernel build the processor has). MovingAverage.steps is timed
against a NumPy cumulative-sum moving average. Ratios above 1 mean korvana is
faster.
"""

from __future__ import annotations

import os
import subprocess
import sys
from pathlib import Path

import numpy as np
from scipy import signal

sys.path.insert(0, str(Path(__file__).parent))
from _timing import best_time, parse_args, print_machine  # noqa: E402

from korvana import filter  # noqa: E402

ROOT = Path(__file__).resolve().parent.parent


def dot_loop(samples, taps):
    """ns per output of the compiled dot-product loop and of the core, by tap count."""
    build = Path(os.environ.get("KORVANA_BUILD_DIR", ROOT / "build" / "wheel"))
    exe = build / "bench" / "bench_fir_dot"
    if not exe.exists():
        return {}
    out = subprocess.run([str(exe), str(samples), *map(str, taps)], capture_output=True, text=True,
                         check=True)
    rows = {}
    for line in out.stdout.split("\n"):
        if line.strip():
            n, dot, core_r, core_c, kernel, dot_kernel, *per_build = line.split()
            rows[int(n)] = (float(dot), float(core_r), float(core_c), kernel, dot_kernel,
                            [float(v) for v in per_build])
    return rows


def cumsum_average(x, length, gain):
    """gain * (sum of the last length inputs) / length, from one cumulative sum."""
    c = np.cumsum(x)
    c[length:] -= c[:-length].copy()
    c *= np.float32(gain / length)
    return c


def main():
    args = parse_args(__doc__)
    print_machine()
    samples = 1 << 14 if args.quick else 1 << 20
    tap_counts = [16, 64] if args.quick else [16, 64, 256]
    rng = np.random.default_rng(1)
    x = (rng.standard_normal(samples) + 1j * rng.standard_normal(samples)).astype(np.complex64)
    out = np.empty_like(x)
    native = dot_loop(samples, tap_counts)
    kernel = next(iter(native.values()))[3] if native else "unknown (no bench_fir_dot)"
    print(f"FIR.execute on {samples} complex64 samples, out= given; korvana kernel: {kernel}")
    print(f"{'taps':>5} {'kind':>8} {'korvana Msa/s':>14} {'x lfilter':>10} {'x convolve':>11} "
          f"{'x dot loop':>11} {'C++ core Msa/s':>15}")
    for n in tap_counts:
        for kind in ("real", "complex"):
            h = rng.standard_normal(n).astype(np.float32)
            if kind == "complex":
                h = (h + 1j * rng.standard_normal(n)).astype(np.complex64)
            f = filter.FIR(h)
            t_k = best_time(lambda: f.execute(x, out=out))
            t_l = best_time(lambda: signal.lfilter(h, 1.0, x), repeats=2)
            t_c = best_time(lambda: np.convolve(x, h), repeats=2)
            row = native.get(n)
            if row and kind == "real":
                t_d = row[0] * 1e-9 * samples
                dot = f"{t_d / t_k:>11.2f}"
            else:
                dot = f"{'-':>11}"
            core = row[1 if kind == "real" else 2] if row else float("nan")
            print(f"{n:>5} {kind:>8} {samples / t_k / 1e6:>14.1f} {t_l / t_k:>10.1f} "
                  f"{t_c / t_k:>11.2f} {dot} {1e3 / core:>15.1f}")
    if native:
        print(f"dot-product loop build: {next(iter(native.values()))[4]}; the C++ core's real-tap "
              f"path on each kernel build against it (x dot loop, nan: not on this processor):")
        print(f"{'taps':>5} {'default':>9} {'avx2+fma':>9} {'avx512f':>9}")
        for n, row in native.items():
            ratios = [row[0] / t if t == t else float("nan") for t in row[5]]
            print(f"{n:>5} " + " ".join(f"{r:>9.2f}" for r in ratios))

    print(f"MovingAverage.steps on {samples} complex64 samples, out= given")
    print(f"{'len':>5} {'korvana ns/sa':>14} {'cumsum ns/sa':>13} {'x cumsum':>9}")
    for length in (4, 16, 64):
        m = filter.MovingAverage(len=length, gain=2.0)
        t_k = best_time(lambda: m.steps(x, out=out))
        t_n = best_time(lambda: cumsum_average(x, length, 2.0))
        print(f"{length:>5} {t_k / samples * 1e9:>14.2f} {t_n / samples * 1e9:>13.2f} "
              f"{t_n / t_k:>9.2f}")


if __name__ == "__main__":
    main()
