"""Two Python threads on two objects against one thread doing both, and NumPy alike.

Run: python bench/bench_threads.py [--quick]

Each job works a fixed batch of calls on its own object. "serial" runs both
jobs on one thread; "threads" runs them on two threads at once. Large calls
release the interpreter lock, so the threaded run should take about half the
time on a machine with two free cores (speed-up near 2). NumPy's FFT on the
same data is the peer: it releases the lock as well.
"""

from __future__ import annotations

import sys
import threading
import time
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).parent))
from _timing import parse_args, print_machine  # noqa: E402

from korvana import coding, spectral  # noqa: E402


def wall(jobs, threaded: bool, repeats: int = 3) -> float:
    best = float("inf")
    for _ in range(repeats):
        t0 = time.perf_counter()
        if threaded:
            ts = [threading.Thread(target=j) for j in jobs]
            for t in ts:
                t.start()
            for t in ts:
                t.join()
        else:
            for j in jobs:
                j()
        best = min(best, time.perf_counter() - t0)
    return best


def batch(fn, calls):
    def job():
        for _ in range(calls):
            fn()
    return job


def fft_jobs(n, calls, peer=False):
    x = np.ones(n, np.complex64)
    jobs = []
    for _ in range(2):
        if peer:
            jobs.append(batch(lambda: np.fft.fft(x), calls))
        else:
            f = spectral.FFT(n=n)
            out = np.empty(n, np.complex64)
            jobs.append(batch(lambda f=f, out=out: f.execute_cf32(x, out=out), calls))
    return jobs


def psd_jobs(n, calls):
    x = np.ones(n * 64, np.complex64)
    jobs = []
    for _ in range(2):
        p = spectral.PSD(n=n)
        jobs.append(batch(lambda p=p: p.accumulate(x), calls))
    return jobs


def viterbi_jobs(bits, calls):
    soft = np.where(np.arange(2 * bits) % 3 == 0, -1.0, 1.0).astype(np.float32)
    jobs = []
    for _ in range(2):
        v = coding.Viterbi([0o171, 0o133], k=7, depth=35)
        jobs.append(batch(lambda v=v: v.decode(soft), calls))
    return jobs


def main():
    args = parse_args(__doc__)
    print_machine()
    q = args.quick
    big, mid, frame, bits = (1 << 10, 4096, 256, 1 << 10) if q else (1 << 16, 4096, 1024, 1 << 16)
    rows = [
        (f"FFT cf32 n={big}", fft_jobs(big, 4 if q else 200)),
        (f"numpy.fft n={big} (peer)", fft_jobs(big, 4 if q else 50, True)),
        (f"FFT cf32 n={mid}", fft_jobs(mid, 4 if q else 2000)),
        (f"PSD accumulate n={frame} x64", psd_jobs(frame, 2 if q else 100)),
        (f"Viterbi K=7 r1/2 {bits} bits", viterbi_jobs(bits, 2 if q else 10)),
    ]
    print(f"{'job (two of each)':28} {'serial ms':>10} {'threads ms':>11} {'speed-up':>9}")
    for name, jobs in rows:
        s = wall(jobs, False)
        t = wall(jobs, True)
        print(f"{name:28} {s * 1e3:10.2f} {t * 1e3:11.2f} {s / t:9.2f}")


if __name__ == "__main__":
    main()
