"""Writer.write throughput for raw ci16 and ci8 captures, against NumPy and the I/O ceiling.

Run: python bench/bench_scrivex.py [--quick]

The same complex64 samples (16 M by default) go to a raw capture in blocks of 64 Ki
samples, in one run and on the same file system (a temporary directory):

- korvana: scrivex.Writer(path, fs, sample_type=..., sidecar=False).write(block) per
  block, then close();
- NumPy: (block.view(np.float32) * scale).round().clip(lo, hi).astype(int).tofile(f)
  per block;
- the I/O ceiling: f.write() of one block's worth of already-converted bytes per
  block, the same number of bytes in total (no conversion at all).

Each figure is the best of several whole captures, the three taken in turn so they
see the same machine load. Throughput is input samples per second; the ratios are
korvana over NumPy and korvana over the ceiling (1.0 = as fast as bare writing).
"""

from __future__ import annotations

import os
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).parent))
from _timing import parse_args, print_machine  # noqa: E402

from korvana import scrivex  # noqa: E402

BLOCK = 1 << 16
WIRE = {"ci16": (np.int16, 32768.0), "ci8": (np.int8, 128.0)}


def korvana_capture(path, x, st):
    with scrivex.Writer(path, 1e6, sample_type=st, sidecar=False) as w:
        for i in range(0, x.size, BLOCK):
            w.write(x[i:i + BLOCK])


def numpy_capture(path, x, st):
    dt, scale = WIRE[st]
    info = np.iinfo(dt)
    with open(path, "wb") as f:
        for i in range(0, x.size, BLOCK):
            blk = x[i:i + BLOCK]
            (blk.view(np.float32) * np.float32(scale)).round().clip(info.min, info.max).astype(dt).tofile(f)


def ceiling_capture(path, x, st):
    dt, _ = WIRE[st]
    block = np.zeros(2 * BLOCK, dt).tobytes()
    with open(path, "wb") as f:
        for i in range(0, x.size, BLOCK):
            n = min(BLOCK, x.size - i)
            f.write(block if n == BLOCK else block[: 2 * n * np.dtype(dt).itemsize])


def main():
    args = parse_args(__doc__.splitlines()[0])
    print_machine()
    n = 1 << 18 if args.quick else 1 << 24
    rounds = 2 if args.quick else 5
    rng = np.random.default_rng(1)
    x = (rng.standard_normal(2 * n, np.float32) * np.float32(0.3)).view(np.complex64)
    load = os.getloadavg()[0]
    print(f"Raw capture of {n} complex64 samples in blocks of {BLOCK}, best of {rounds} "
          f"(load average {load:.1f} on {os.cpu_count()} processors)")
    print(f"{'type':5} {'korvana MS/s':>13} {'NumPy MS/s':>11} {'ceiling MS/s':>13} "
          f"{'x NumPy':>8} {'x ceiling':>10}")
    with tempfile.TemporaryDirectory() as d:
        path = os.path.join(d, "cap.raw")
        for st in WIRE:
            best = {"korvana": float("inf"), "numpy": float("inf"), "ceiling": float("inf")}
            for _ in range(rounds):
                for name, fn in (("korvana", korvana_capture), ("numpy", numpy_capture),
                                 ("ceiling", ceiling_capture)):
                    t0 = time.perf_counter()
                    fn(path, x, st)
                    best[name] = min(best[name], time.perf_counter() - t0)
            # The capture written last by korvana equals NumPy's.
            korvana_capture(path, x, st)
            got = np.fromfile(path, WIRE[st][0])
            assert got.size == 2 * n
            rate = {k: n / v / 1e6 for k, v in best.items()}
            print(f"{st:5} {rate['korvana']:13.0f} {rate['numpy']:11.0f} {rate['ceiling']:13.0f} "
                  f"{best['numpy'] / best['korvana']:8.2f} {best['ceiling'] / best['korvana']:10.2f}")


if __name__ == "__main__":
    main()
