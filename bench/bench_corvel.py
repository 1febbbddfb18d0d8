"""Waveform plans: Plan.at against NumPy noise generation, and preparation by workers.

Run: python bench/bench_corvel.py [--quick]

Plan.at renders a prepared scene at a new SNR and seed: a cleared output, one
multiply-add pass per cached source and one Gaussian draw per noisy sample. Two
scenes of n samples: one noisy BPSK source, and a sum of four sources (a
background tone, BPSK, QPSK and a chirp) on a shared noise floor. The baseline is
NumPy producing the same number of complex64 noise samples alone, the usual way
(float64 normals cast to complex64) and the fastest way (2 n float32 normals
viewed as complex64). Ratios above 1 mean Plan.at is faster than NumPy's noise
alone. Preparation time against the number of worker threads is timed natively
by bench/plan_prepare.cpp (Python always uses one worker per processor); the
machine's processor count and load are printed, since workers beyond the idle
processors cannot help.
"""

from __future__ import annotations

import json
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).parent))
from _timing import best_time, parse_args  # noqa: E402

from korvana import corvel  # noqa: E402

ROOT = Path(__file__).resolve().parent.parent


def scenes(n):
    one = {"segments": [{"fs": 1e6, "num_samples": n, "type": "bpsk", "sps": 8, "snr": 10}]}
    four = {"segments": [{"fs": 1e6, "num_samples": n, "sum": [
        {"type": "tone", "freq": 1.5e5, "level": -20, "background": True},
        {"type": "bpsk", "sps": 8, "snr": 10, "level": -3, "pulse": "rrc"},
        {"type": "qpsk", "sps": 4, "seed": 2, "freq": -1e5, "snr": 12},
        {"type": "chirp", "freq": -2e5, "f_end": 2e5, "level": -10}]}]}
    return {"bpsk": json.dumps(one), "4-source sum": json.dumps(four)}


def prepare_times(scene, workers):
    build = Path(os.environ.get("KORVANA_BUILD_DIR", ROOT / "build" / "wheel"))
    exe = build / "bench" / "bench_plan_prepare"
    if not exe.exists():
        return {}
    with tempfile.NamedTemporaryFile("w", suffix=".json", delete=False) as f:
        f.write(scene)
    try:
        out = subprocess.run([str(exe), f.name, *map(str, workers)], capture_output=True,
                             text=True, check=True)
    finally:
        os.unlink(f.name)
    return {int(w): float(s) for w, s in (line.split() for line in out.stdout.split("\n") if line)}


def main():
    args = parse_args(__doc__)
    n = 65536 if args.quick else 1_000_000
    load = os.getloadavg()[0] if hasattr(os, "getloadavg") else float("nan")
    rng = np.random.default_rng(1)
    print(f"Plan.at, million complex64 samples per second, n = {n}; load average {load:.2f} on "
          f"{os.cpu_count()} processors")

    def np64():
        return (rng.standard_normal(n) + 1j * rng.standard_normal(n)).astype(np.complex64)

    def np32():
        return rng.standard_normal(2 * n, dtype=np.float32).view(np.complex64)

    m64 = n / best_time(np64, repeats=3) / 1e6
    m32 = n / best_time(np32, repeats=3) / 1e6
    print(f"{'scene':>14} {'Plan.at':>8} {'np f64->c64':>12} {'np f32 view':>12} "
          f"{'x f64->c64':>11} {'x f32 view':>11}")
    texts = scenes(n)
    for name, text in texts.items():
        plan = corvel.Plan(text)
        seeds = iter(range(1 << 30))
        at = n / best_time(lambda: plan.at(8.0, next(seeds)), repeats=3) / 1e6
        print(f"{name:>14} {at:>8.1f} {m64:>12.1f} {m32:>12.1f} {at / m64:>11.1f} {at / m32:>11.1f}")

    workers = [1, 2, 4] if args.quick else [1, 2, 4, 8]
    print(f"preparation of the 4-source sum, seconds by worker threads ({os.cpu_count()} "
          f"processors, load {load:.2f})")
    times = prepare_times(texts["4-source sum"], workers)
    if not times:
        t0 = time.perf_counter()
        corvel.Plan(texts["4-source sum"])
        print(f"  (no bench_plan_prepare) default workers: {time.perf_counter() - t0:.4f} s")
    for w in workers:
        if w in times:
            print(f"  {w:>2} workers {times[w]:>9.4f} s   speed-up x{times[1] / times[w]:.2f}")


if __name__ == "__main__":
    main()
