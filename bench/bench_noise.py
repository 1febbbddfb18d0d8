"""Calibrated complex Gaussian noise: korvana's waveform noise generator against NumPy.

Run: python bench/bench_noise.py [--quick]

The generator (xoshiro256++ with a Box-Muller map onto the shared sine table) is
not reachable from Python yet, so bench/noise_rate.cpp times it natively in
blocks of 2048 and 10^6 complex samples, together with the bare xoshiro256++
stream (two 64-bit outputs per sample: the serial ceiling of any map) and the
same generator written one sample at a time with the C library's logf. NumPy's
Generator.standard_normal produces the same number of complex64 samples in the
same run, two ways: float64 real and imaginary parts cast to complex64 (the
usual idiom), and 2 n float32 normals viewed as complex64 (NumPy's fastest).
Ratios above 1 mean korvana is faster. The NumPy figures include the Python call
overhead that a Python user of a block pays; the native ones do not.
"""

from __future__ import annotations

import os
import subprocess
import sys
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).parent))
from _timing import best_time, parse_args, print_machine  # noqa: E402

ROOT = Path(__file__).resolve().parent.parent


def native(blocks):
    """Msa/s of korvana's fill, the bare stream and the plain logf loop, by block."""
    build = Path(os.environ.get("KORVANA_BUILD_DIR", ROOT / "build" / "wheel"))
    exe = build / "bench" / "bench_noise_rate"
    if not exe.exists():
        return {}, "unknown (no bench_noise_rate)"
    out = subprocess.run([str(exe), *map(str, blocks)], capture_output=True, text=True, check=True)
    rows, clone = {}, "unknown"
    for line in out.stdout.split("\n"):
        if line.strip():
            n, fill, stream, plain, clone = line.split()
            rows[int(n)] = (float(fill), float(stream), float(plain))
    return rows, clone


def main():
    args = parse_args(__doc__)
    print_machine()
    blocks = [2048, 65536] if args.quick else [2048, 1_000_000]
    load = os.getloadavg()[0] if hasattr(os, "getloadavg") else float("nan")
    rows, clone = native(blocks)
    rng = np.random.default_rng(1)
    print(f"complex Gaussian noise, million complex64 samples per second; map build: {clone}; "
          f"load average {load:.2f} on {os.cpu_count()} processors")
    print(f"{'block':>8} {'korvana':>8} {'stream':>8} {'logf loop':>10} {'np f64->c64':>12} "
          f"{'np f32 view':>12} {'x f64->c64':>11} {'x f32 view':>11} {'/ stream':>9}")
    for n in blocks:
        def np64():
            return (rng.standard_normal(n) + 1j * rng.standard_normal(n)).astype(np.complex64)

        def np32():
            return rng.standard_normal(2 * n, dtype=np.float32).view(np.complex64)

        t64 = best_time(np64, repeats=3)
        t32 = best_time(np32, repeats=3)
        m64, m32 = n / t64 / 1e6, n / t32 / 1e6
        fill, stream, plain = rows.get(n, (float("nan"),) * 3)
        print(f"{n:>8} {fill:>8.1f} {stream:>8.1f} {plain:>10.1f} {m64:>12.1f} {m32:>12.1f} "
              f"{fill / m64:>11.1f} {fill / m32:>11.1f} {fill / stream:>9.2f}")


if __name__ == "__main__":
    main()
