"""FFT engines against numpy.fft, pyFFTW and a plain C++ loop over FFTW.

Run: python bench/bench_fft.py [--quick]

Every engine call passes a preallocated out= buffer, so what is timed is the
transform plus the binding, not first-touch page faults of fresh arrays.
Ratios above 1 mean korvana is faster. The 2-D table times korvana and numpy
alternately, the median of five rounds, and compares with the ceiling: an FFTW 2-D
plan of the same grid measured at run time and driven from C++ (the engine's own
core is timed beside it there, alternately with the ceiling: "core x ceiling" is the
engine against the ceiling in one process, "x ceiling" the call from Python against the
ceiling timed in the other process a moment earlier). Both sides of the
2-D table count the calling thread's CPU time, so that a machine shared with other
jobs still gives ratios that hold (every transform here runs on the calling thread).
"""

from __future__ import annotations

import os
import subprocess
import sys
import time
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).parent))
from _timing import best_time, parse_args, print_machine  # noqa: E402

from korvana import spectral  # noqa: E402

try:
    import pyfftw
except ImportError:  # optional peer
    pyfftw = None

ROOT = Path(__file__).resolve().parent.parent


def ceiling(sizes):
    """ns per call of the raw FFTW plans and of the engine from C++, by size."""
    build = Path(os.environ.get("KORVANA_BUILD_DIR", ROOT / "build" / "wheel"))
    exe = build / "bench" / "bench_fft_ceiling"
    if not exe.exists():
        return {}
    out = subprocess.run([str(exe), *map(str, sizes)], capture_output=True, text=True, check=True)
    rows = {}
    for line in out.stdout.split("\n"):
        if line.strip():
            n, f32, f64, c32, c64 = line.split()
            rows[int(n)] = tuple(float(v) for v in (f32, f64, c32, c64))
    return rows


def eligible(n):
    """The engines' rule for the single-precision path: 16 | n, factors 2, 3 and 5 only."""
    if n < 16 or n % 16:
        return False
    for f in (2, 3, 5):
        while n % f == 0:
            n //= f
    return n == 1


def ceiling_2d(grids):
    """ns per call of measured FFTW 2-D plans and of the 2-D engine's core, and the
    engine's path per precision, by grid."""
    build = Path(os.environ.get("KORVANA_BUILD_DIR", ROOT / "build" / "wheel"))
    exe = build / "bench" / "bench_fft2d_ceiling"
    if not exe.exists():
        return {}
    args = [str(v) for g in grids for v in g]
    out = subprocess.run([str(exe), *args], capture_output=True, text=True, check=True)
    rows = {}
    for line in out.stdout.split("\n"):
        if line.strip():
            ny, nx, c32, c64, k32, k64, w32, w64 = line.split()
            rows[(int(ny), int(nx))] = (float(c32), float(c64), float(k32), float(k64), w32, w64)
    return rows


def median_times(fns, rounds=5):
    """Seconds per call of each fn, timed alternately: the median over rounds."""
    times = [[] for _ in fns]
    for _ in range(rounds):
        for t, fn in zip(times, fns):
            t.append(best_time(fn, repeats=3, clock=time.thread_time))
    return [float(np.median(t)) for t in times]


def bench_2d(quick, rng):
    grids = [(32, 32), (16, 64)] if quick else [(64, 64), (128, 128), (256, 256), (512, 512),
                                               (1024, 1024), (128, 1024), (768, 768)]
    ceil = ceiling_2d(grids)
    print("FFT2D (paths: f32/f64 precision; 2d = one 2-D plan from the build's wisdom, "
          "strips = row pass and column strips)")
    print(f"{'grid':>10} {'dtype':>10} {'path':>11} {'korvana us':>11} {'numpy us':>9} "
          f"{'x numpy':>8} {'pyfftw us':>10} {'x pyfftw':>9} {'ceiling us':>11} {'x ceiling':>10} "
          f"{'core us':>8} {'core x ceiling':>15}")
    for ny, nx in grids:
        c = ceil.get((ny, nx))
        for col, (dtype, method) in enumerate([(np.complex64, "execute_cf32"),
                                               (np.complex128, "execute_cf64")]):
            x = (rng.standard_normal((ny, nx)) + 1j * rng.standard_normal((ny, nx))).astype(dtype)
            out = np.empty(ny * nx, dtype)
            call = getattr(spectral.FFT2D(ny=ny, nx=nx), method)
            np_out = np.empty((ny, nx), dtype)
            t_k, t_np = median_times([lambda: call(x, out=out),
                                      lambda: np.fft.fft2(x, out=np_out)], rounds=3 if quick else 5)
            t_pf = pyfftw_time(x)
            t_c = c[col] * 1e-9 if c else float("nan")
            t_core = c[2 + col] * 1e-9 if c else float("nan")
            path = c[4 + col] if c else "?"
            print(f"{f'{ny}x{nx}':>10} {np.dtype(dtype).name:>10} {path:>11} {t_k * 1e6:>11.1f} "
                  f"{t_np * 1e6:>9.1f} {t_np / t_k:>8.2f} {t_pf * 1e6:>10.1f} {t_pf / t_k:>9.2f} "
                  f"{t_c * 1e6:>11.1f} {t_c / t_k:>10.2f} {t_core * 1e6:>8.1f} {t_c / t_core:>15.2f}")


def pyfftw_time(x):
    if pyfftw is None:
        return float("nan")
    a = pyfftw.empty_aligned(x.shape, x.dtype)
    b = pyfftw.empty_aligned(x.shape, x.dtype)
    a[:] = x
    plan = pyfftw.FFTW(a, b, axes=tuple(range(x.ndim)), flags=("FFTW_ESTIMATE",))
    return best_time(plan.execute)


def main():
    args = parse_args(__doc__)
    print_machine()
    sizes = [64, 1024] if args.quick else [64, 128, 256, 512, 1000, 1024, 2048, 4096, 8192,
                                           16384, 32768, 48000, 65536]
    rng = np.random.default_rng(1)
    ceil = ceiling(sizes)
    print("FFT (path: CF32 of eligible lengths runs the single-precision plans, "
          "all else the double ones)")
    print(f"{'n':>6} {'dtype':>9} {'path':>5} {'korvana us':>11} {'numpy us':>9} {'x numpy':>8} "
          f"{'pyfftw us':>10} {'x pyfftw':>9} {'C++ plan us':>12} {'/ ceiling':>10}")
    for n in sizes:
        for dtype, method, col in [(np.complex64, "execute_cf32", 0), (np.complex128, "execute_cf64", 1)]:
            x = (rng.standard_normal(n) + 1j * rng.standard_normal(n)).astype(dtype)
            out = np.empty(n, dtype)
            f = spectral.FFT(n=n)
            call = getattr(f, method)
            t_k = best_time(lambda: call(x, out=out))
            np_out = np.empty(n, dtype)
            t_np = best_time(lambda: np.fft.fft(x, out=np_out))
            t_pf = pyfftw_time(x)
            c = ceil.get(n)
            t_c = c[col] * 1e-9 if c else float("nan")
            path = "f32" if dtype == np.complex64 and eligible(n) else "f64"
            print(f"{n:>6} {np.dtype(dtype).name:>9} {path:>5} {t_k * 1e6:>11.2f} {t_np * 1e6:>9.2f} "
                  f"{t_np / t_k:>8.2f} {t_pf * 1e6:>10.2f} {t_pf / t_k:>9.2f} "
                  f"{t_c * 1e6:>12.2f} {t_c / t_k:>10.2f}")
    bench_2d(args.quick, rng)
    f = spectral.FFT(n=64)
    x = np.zeros(64, np.complex64)
    out = np.empty(64, np.complex64)
    t = best_time(lambda: f.execute_cf32(x, out=out))
    print(f"per-call cost, execute_cf32 n=64 with out=: {t * 1e9:.0f} ns")


if __name__ == "__main__":
    main()
