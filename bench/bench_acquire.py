"""CarrierAcquisition.steps throughput against NumPy and against PSD.accumulate alone.

Run: python bench/bench_acquire.py [--quick]

Two configurations: 8 kHz sampling at 1 kBd (80-sample blocks, 512-bin spectrum) and
1 MHz at 100 kBd (100-sample blocks, 512 bins). Each is fed complex Gaussian noise,
so the search runs to the end of the input without detecting (pfa 1e-9 keeps false
alarms out of the timing; every run checks that none happened):

- sequential: every block is folded and tested (window, FFT, running mean,
  correlation with the template by FFT, median, ratio test);
- non-sequential: every block is folded and the single test falls on the last block
  of the input (the dwell is designed to end there).

Peers, on the same samples and doing the same work:
- numpy loop: the block loop written with one NumPy call per step, block by block;
- numpy batched: the same arithmetic batched over 256 blocks at a time (cumulative
  sums for the running mean, one FFT call per batch);
- PSD.accumulate alone: korvana's spectrum folding without any test, the floor of the
  non-sequential mode.
Throughput is input samples per second; ratios above 1 mean CarrierAcquisition is
faster.
"""

from __future__ import annotations

import os
import sys
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).parent))
from _timing import best_time, parse_args, print_machine  # noqa: E402

from korvana import acquire, spectral  # noqa: E402

PFA = 1e-9
RAYLEIGH_SCALE = 7.9


def template(fs, rs, nfft):
    f = (np.arange(nfft) - nfft / 2) * fs / nfft
    return np.sinc(f / rs) ** 2


class NumpySearch:
    """The acquisition's block loop in NumPy (float64), for one configuration."""

    def __init__(self, fs, rs, n_fft, nfft):
        self.n, self.nfft = n_fft, nfft
        self.w = np.hanning(n_fft)
        t = template(fs, rs, nfft)
        self.ft = np.conj(np.fft.fft(t))
        self.c0 = np.sqrt((t ** 2).sum()) * np.sqrt(-2 * np.log(PFA)) * RAYLEIGH_SCALE / t.sum()
        self.scale = 1.0 / self.w.sum() ** 2

    def test(self, mean):
        """Peak-over-median statistic of the test on each averaged spectrum (rows)."""
        c = np.abs(np.fft.ifft(np.fft.fft(mean, axis=-1) * self.ft, axis=-1))
        peak = c.max(axis=-1)
        med = np.partition(c, self.nfft // 2, axis=-1)[..., self.nfft // 2]
        return peak / med

    def loop(self, x, sequential, dwell):
        acc = np.zeros(self.nfft)
        for k in range(1, len(x) // self.n + 1):
            blk = x[(k - 1) * self.n:k * self.n] * self.w
            acc += np.fft.fftshift(np.abs(np.fft.fft(blk, self.nfft)) ** 2) * self.scale
            if sequential or k == dwell:
                stat = self.test(acc / k)
                if stat > 1 + self.c0 / np.sqrt(k):
                    return k
        return None

    def batched(self, x, sequential, dwell, batch=256):
        blocks = x[:len(x) // self.n * self.n].reshape(-1, self.n)
        acc = np.zeros(self.nfft)
        for s in range(0, len(blocks), batch):
            b = blocks[s:s + batch] * self.w
            p = np.fft.fftshift(np.abs(np.fft.fft(b, self.nfft, axis=1)) ** 2, axes=1) * self.scale
            cum = acc + np.cumsum(p, axis=0)
            acc = cum[-1]
            k = np.arange(s + 1, s + len(b) + 1)
            if sequential:
                stat = self.test(cum / k[:, None])
                hit = np.nonzero(stat > 1 + self.c0 / np.sqrt(k))[0]
                if hit.size:
                    return int(k[hit[0]])
            elif s < dwell <= s + len(b):
                stat = self.test(cum[dwell - s - 1] / dwell)
                return dwell if stat > 1 + self.c0 / np.sqrt(dwell) else None
        return None


def main():
    args = parse_args(__doc__)
    print_machine()
    blocks = 64 if args.quick else 4096
    configs = [("8 kHz / 1 kBd", 8000.0, 1000.0), ("1 MHz / 100 kBd", 1e6, 1e5)]
    try:
        load = " ".join(f"{v:.2f}" for v in os.getloadavg())
    except OSError:
        load = "n/a"
    print(f"load average before the run: {load}")
    print(f"{blocks} blocks of noise per call; samples per second in MS/s")
    print(f"{'config':<16} {'mode':<8} {'korvana':>8} {'np loop':>8} {'x loop':>7} "
          f"{'np batch':>9} {'x batch':>8} {'PSD only':>9} {'x PSD':>6}")
    rng = np.random.default_rng(3)
    for name, fs, rs in configs:
        for seq in (True, False):
            probe = acquire.CarrierAcquisition(fs, rs)
            n_fft = round(fs / (0.1 * rs))
            nfft = probe.nfft
            total = blocks * n_fft
            x = ((rng.standard_normal(total) + 1j * rng.standard_normal(total)) / np.sqrt(2)
                 ).astype(np.complex64)
            if seq:
                a = acquire.CarrierAcquisition(fs, rs, pfa=PFA, max_n_blocks=blocks)
            else:
                # The dwell that ends on the last block: the largest design SNR whose
                # look count is still `blocks` is found by bisection.
                lo, hi = 1e-4, 10.0
                for _ in range(60):
                    mid = (lo * hi) ** 0.5
                    d = acquire.CarrierAcquisition(fs, rs, pfa=PFA, sequential=False,
                                                   design_snr=mid).dwell_target
                    lo, hi = (mid, hi) if d > blocks else (lo, mid)
                a = acquire.CarrierAcquisition(fs, rs, pfa=PFA, sequential=False, design_snr=hi)
            dwell = a.dwell_target

            def run():
                a.reset()
                a.steps(x)

            t_k = best_time(run)
            assert not a.ready and a.n_blocks == (blocks if seq else min(blocks, dwell))
            ref = NumpySearch(fs, rs, n_fft, nfft)
            x64 = x.astype(np.complex128)
            t_loop = best_time(lambda: ref.loop(x64, seq, dwell), min_total=0.02, repeats=2)
            t_batch = best_time(lambda: ref.batched(x64, seq, dwell))
            assert ref.loop(x64, seq, dwell) is None and ref.batched(x64, seq, dwell) is None
            p = spectral.PSD(n=n_fft, fs=fs, pad=4)
            t_psd = best_time(lambda: (p.reset(), p.accumulate(x)))
            rate = lambda t: total / t / 1e6  # noqa: E731
            print(f"{name:<16} {'seq' if seq else 'dwell':<8} {rate(t_k):>8.2f} "
                  f"{rate(t_loop):>8.3f} {t_loop / t_k:>7.1f} {rate(t_batch):>9.2f} "
                  f"{t_batch / t_k:>8.2f} {rate(t_psd):>9.2f} {t_psd / t_k:>6.2f}")


if __name__ == "__main__":
    main()
