"""Scalar accumulators against NumPy's reductions.

Run: python bench/bench_accumulator.py [--quick]

AccF32.steps against np.add.reduce of float32 (NumPy's pairwise float32 sum),
AccF32.madd against np.dot of float32, AccCf64.steps against np.add.reduce of
complex128, and AccCf64.madd (a strictly sequential float64 loop, kept exact)
against np.dot of the complex samples with the weights as complex128 (made
before timing, so NumPy's BLAS call does no mixed-type cast). NumPy's side
leaves the running total out, so it does slightly less work. Ratios above 1 mean
korvana is faster.
"""

from __future__ import annotations

import sys
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).parent))
from _timing import best_time, parse_args, print_machine  # noqa: E402

from korvana import accumulator  # noqa: E402


def main():
    args = parse_args(__doc__)
    print_machine()
    sizes = [64, 4096] if args.quick else [16, 64, 256, 1024, 4096, 16384, 65536, 1 << 20]
    rng = np.random.default_rng(1)
    print(f"{'n':>8} {'operation':>16} {'korvana us':>11} {'numpy us':>9} {'x numpy':>8}")
    for n in sizes:
        x32 = rng.standard_normal(n).astype(np.float32)
        h32 = rng.standard_normal(n).astype(np.float32)
        x128 = rng.standard_normal(n) + 1j * rng.standard_normal(n)
        h128 = h32.astype(np.complex128)
        f, c = accumulator.AccF32(), accumulator.AccCf64()
        rows = [
            ("AccF32.steps", lambda: f.steps(x32), lambda: np.add.reduce(x32)),
            ("AccF32.madd", lambda: f.madd(x32, h32), lambda: np.dot(x32, h32)),
            ("AccCf64.steps", lambda: c.steps(x128), lambda: np.add.reduce(x128)),
            ("AccCf64.madd", lambda: c.madd(x128, h32), lambda: np.dot(x128, h128)),
        ]
        for name, ours, peer in rows:
            t_k, t_np = best_time(ours), best_time(peer)
            print(f"{n:>8} {name:>16} {t_k * 1e6:>11.3f} {t_np * 1e6:>9.3f} {t_np / t_k:>8.2f}")


if __name__ == "__main__":
    main()
