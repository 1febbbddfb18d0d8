"""Timing helpers shared by the benchmarks."""

from __future__ import annotations

import argparse
import os
import time


def best_time(fn, min_total: float = 0.05, repeats: int = 5, clock=time.perf_counter) -> float:
    """Seconds per call of fn: the best of several batches of calls. clock: the timer;
    time.thread_time counts only the time the calling thread ran, which keeps
    single-threaded figures steady on a machine other jobs load."""
    reps = 1
    while True:
        t0 = clock()
        for _ in range(reps):
            fn()
        dt = clock() - t0
        if dt >= min_total:
            break
        reps *= 4
    best = dt / reps
    for _ in range(repeats - 1):
        t0 = clock()
        for _ in range(reps):
            fn()
        best = min(best, (clock() - t0) / reps)
    return best


def parse_args(description: str) -> argparse.Namespace:
    p = argparse.ArgumentParser(description=description)
    p.add_argument("--quick", action="store_true", help="one tiny size, for smoke runs")
    return p.parse_args()


def _cpuinfo() -> tuple[str, set[str]]:
    """The processor's model name and flags, from /proc/cpuinfo where there is one."""
    model, flags = "unknown processor", set()
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                key, _, value = line.partition(":")
                key = key.strip()
                if key == "model name" and model == "unknown processor":
                    model = value.strip()
                elif key == "flags" and not flags:
                    flags = set(value.split())
    except OSError:
        pass
    return model, flags


def print_machine() -> None:
    """Prints the processor, the vector extensions the kernels choose by, the clone that
    the loops built for several instruction sets (target_clones "avx2" / "default") run
    here, and the load average: figures from different machines read side by side."""
    model, flags = _cpuinfo()
    ext = [f for f in ("avx2", "avx512f", "avx512bw", "avx512dq", "avx512vl") if f in flags]
    try:
        load = " ".join(f"{v:.2f}" for v in os.getloadavg())
    except OSError:
        load = "unknown"
    print(f"processor: {model}; {os.cpu_count()} CPUs; {', '.join(ext) or 'no AVX2'}; "
          f"load average {load}")
    print(f"multiversioned loops (target_clones avx2/default) run their "
          f"{'avx2' if 'avx2' in flags else 'default'} clone")
