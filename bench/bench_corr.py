"""CorrDetector.push and Corr2D.execute throughput against NumPy and the bare FFT.

Run: python bench/bench_corr.py [--quick]

The stream is pushed in chunks of 4096 complex64 samples. The detector is compared
with (a) a NumPy implementation of the same frame loop (leftover samples carried
between chunks, a batched forward FFT of the whole frames, the cross-spectrum
integrated over the dwell, one inverse FFT per map, magnitudes, argmax and a mean
noise estimate), and (b) the ceiling: spectral.FFT.execute_cf32 of the same frames
with out=, one call per frame, nothing else. Throughput is input samples per second;
"x numpy" above 1 means the detector is faster, "/ fft" is the share of the bare
forward-transform rate the detector reaches. Corr2D.execute (64 x 64, dwell 1) is
compared with NumPy's fft2 version of the same map.
"""

from __future__ import annotations

import sys
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).parent))
from _timing import best_time, parse_args, print_machine  # noqa: E402

from korvana import spectral  # noqa: E402

CHUNK = 4096


class NumpyDetector:
    """The detector's frame loop in NumPy, batched over each chunk's whole frames."""

    def __init__(self, ref, dwell):
        self.n = ref.size
        self.dwell = dwell
        self.fr = np.conj(np.fft.fft(ref)).astype(np.complex64)
        self.left = np.zeros(0, np.complex64)
        self.acc = np.zeros(self.n, np.complex64)
        self.count = 0

    def push(self, x):
        buf = np.concatenate([self.left, x])
        k = buf.size // self.n
        self.left = buf[k * self.n:]
        if k == 0:
            return []
        spec = np.fft.fft(buf[: k * self.n].reshape(k, self.n), axis=1) * self.fr
        hits = []
        for row in spec:
            self.acc += row
            self.count += 1
            if self.count == self.dwell:
                mag = np.abs(np.fft.ifft(self.acc))
                i = int(np.argmax(mag))
                noise = mag.mean()
                hits.append((i, mag[i], noise, mag[i] / noise))
                self.acc[:] = 0
                self.count = 0
        return hits


def run_stream(push, stream):
    for i in range(0, stream.size, CHUNK):
        push(stream[i:i + CHUNK])


def bare_fft(n, stream):
    fft = spectral.FFT(n=n)
    out = np.empty(n, np.complex64)
    frames = stream[: stream.size // n * n].reshape(-1, n)

    def go():
        for f in frames:
            fft.execute_cf32(f, out=out)
    return go


def main():
    args = parse_args(__doc__)
    print_machine()
    total = 1 << 14 if args.quick else 1 << 20
    configs = [(1024, 1)] if args.quick else [(1024, 1), (1024, 4), (8192, 1), (8192, 4)]
    rng = np.random.default_rng(1)
    stream = (rng.standard_normal(total) + 1j * rng.standard_normal(total)).astype(np.complex64)
    print(f"CorrDetector.push: {total} complex64 samples in chunks of {CHUNK}")
    print(f"{'n':>6} {'dwell':>5} {'korvana MS/s':>13} {'numpy MS/s':>11} {'x numpy':>8} "
          f"{'fft MS/s':>9} {'/ fft':>6}")
    rate = lambda t: total / t / 1e6  # noqa: E731
    for n, dwell in configs:
        ref = (rng.standard_normal(n) + 1j * rng.standard_normal(n)).astype(np.complex64)
        det = spectral.CorrDetector(ref, dwell=dwell, threshold=1e30)
        t_k = best_time(lambda: run_stream(det.push, stream))
        npd = NumpyDetector(ref, dwell)
        t_np = best_time(lambda: run_stream(npd.push, stream))
        t_f = best_time(bare_fft(n, stream))
        print(f"{n:>6} {dwell:>5} {rate(t_k):>13.1f} {rate(t_np):>11.1f} {t_np / t_k:>8.2f} "
              f"{rate(t_f):>9.1f} {t_f / t_k:>6.2f}")

    ny = nx = 64
    ref = (rng.standard_normal((ny, nx)) + 1j * rng.standard_normal((ny, nx))).astype(np.complex64)
    x = (rng.standard_normal((ny, nx)) + 1j * rng.standard_normal((ny, nx))).astype(np.complex64)
    c = spectral.Corr2D(ref)
    out = np.empty(c.execute_max_out(), np.complex64)
    t_k = best_time(lambda: c.execute(x, out=out))
    fr = np.conj(np.fft.fft2(ref))
    t_np = best_time(lambda: np.fft.ifft2(np.fft.fft2(x) * fr))
    print(f"Corr2D.execute {ny} x {nx}: korvana {t_k * 1e6:.1f} us, numpy fft2 {t_np * 1e6:.1f} us, "
          f"x numpy {t_np / t_k:.2f}")


if __name__ == "__main__":
    main()
