"""End-to-end demonstration: ``python -m korvana.demo``.

A small measurement pipeline built from korvana's blocks:

1. an FFT engine transforms a complex tone and reports the peak bin and level;
2. a PSD estimator averages the tone in noise and measures level, SNR, SFDR,
   occupied bandwidth and noise floor;
3. a coded link: Reed-Solomon (255,223), block interleaving and a K=7 rate-1/2
   convolutional code, sent as BPSK over a noisy channel and decoded back;
4. channel selection: a designed Kaiser lowpass, run as a streaming FIR filter
   over uneven blocks, keeps a wanted tone and removes an interferer.
5. an AGC levels a signal whose level jumps by 30 dB, and the loop's gain is read
   back from a telemetry ring.
6. sync-word detection: a streaming correlation detector finds a known sync word
   hidden at a few offsets in a noisy stream pushed in uneven chunks.
7. a capture: a tone with an overload burst written as a SigMF recording of
   16-bit integer I/Q, with its peak and clip statistics, and read back.
8. a scene: a framed, Reed-Solomon and convolutionally coded BPSK stream in noise
   beside a tone, rendered by a waveform plan, received and decoded back.
9. carrier acquisition: a cold-start search finds the residual carrier of BPSK
   signals in noise, to hand to a tracking loop.

Every signal is rendered from a JSON scene by a ``corvel.Plan`` (tones, PSK
streams, symbol lists and calibrated noise at levels in dB relative to unit
power), so each step states what it sends rather than how to synthesise it.
"""

from __future__ import annotations

import json
import os
import tempfile

import numpy as np

from korvana import acquire, agc, coding, corvel, filter, scrivex, spectral, telemetry


def render(*segments: dict, overrides: str = "") -> np.ndarray:
    """Render a scene of the given segments with a waveform plan.

    Examples
    --------
    >>> from korvana import demo
    >>> demo.render({"type": "tone", "freq": 250.0, "fs": 1000.0, "num_samples": 4}).size
    4
    """
    with corvel.Plan(json.dumps({"segments": list(segments)})) as plan:
        return plan.render(overrides)


def db(amplitude: float) -> float:
    """A linear amplitude as a level in dB relative to unit power."""
    return 20 * float(np.log10(amplitude))


def noise_level(sigma: float) -> float:
    """The level of complex noise with standard deviation sigma per component."""
    return 10 * float(np.log10(2 * sigma**2))


def seed_from(rng: np.random.Generator) -> int:
    """A source seed drawn from the demo's generator."""
    return int(rng.integers(1, 2**31))


def fft_tone(n: int = 1024, fs: float = 1.024e6) -> None:
    """Transform a tone with ``spectral.FFT`` and print its peak.

    Examples
    --------
    >>> from korvana import demo
    >>> demo.fft_tone()  # doctest: +SKIP
    """
    tone_hz, amplitude = 125e3, 0.5
    x = render({"type": "tone", "freq": tone_hz, "level": db(amplitude), "fs": fs,
                "num_samples": n})
    with spectral.FFT(n=n) as fft:
        bins = fft.execute_cf32(x, out=np.empty(fft.execute_cf32_max_out(), np.complex64))
        mag = np.abs(bins) / n
        k = int(np.argmax(mag))
        freq = (k if k < n // 2 else k - n) * fs / n
        print(f"FFT n={fft.n}: tone of {tone_hz / 1e3:.1f} kHz at amplitude {amplitude}")
        print(f"  peak bin {k} ({freq / 1e3:.1f} kHz), level {20 * np.log10(mag[k]):.2f} dBFS")


def psd_measure(rng: np.random.Generator, fs: float = 1e6) -> None:
    """Average a tone in noise with ``spectral.PSD`` and print its measurements.

    Examples
    --------
    >>> import numpy as np
    >>> from korvana import demo
    >>> demo.psd_measure(np.random.default_rng(1))  # doctest: +SKIP
    """
    n, frames = 1024, 64
    x = render({"fs": fs, "num_samples": n * frames, "sum": [
        {"type": "tone", "freq": 100e3, "level": db(0.25)},
        {"type": "tone", "freq": -250e3, "level": db(0.0025)},
        {"type": "noise", "level": noise_level(1e-3), "seed": seed_from(rng)}]})
    with spectral.PSD(n=n, fs=fs, window="blackman-harris") as psd:
        psd.accumulate(x)
        print(f"PSD n={psd.n} nfft={psd.nfft}: {psd.count} frames, rbw {psd.rbw:.0f} Hz")
        print(f"  tone band power {psd.band_power([95e3, 105e3])[0]:.2f} dBFS (expect -12.04)")
        print(f"  SNR in the tone band {psd.snr(95e3, 105e3):.1f} dB over the noise floor "
              f"{psd.noise_floor():.1f} dBFS")
        print(f"  SFDR {psd.sfdr(-150.0):.1f} dB (expect 40.0), "
              f"99% occupied bandwidth {psd.occupied_bw(0.99) / 1e3:.1f} kHz")


def coded_link(rng: np.random.Generator, ebn0_db: float = 3.0) -> None:
    """Send Reed-Solomon + interleaver + convolutional coded bits over BPSK and decode.

    Examples
    --------
    >>> import numpy as np
    >>> from korvana import demo
    >>> demo.coded_link(np.random.default_rng(1))  # doctest: +SKIP
    """
    rs = coding.ReedSolomon(nroots=32)
    words = 4
    info = rng.integers(0, 256, (words, rs.k), dtype=np.uint8)
    codewords = np.concatenate([rs.encode(w) for w in info])
    il = coding.Interleaver(rows=words, cols=rs.n, unit_bits=8)
    bits = np.unpackbits(codewords)
    sent_bits = il.interleave(bits)

    poly, k, depth = [0o171, 0o133], 7, 35
    enc = coding.ConvEncoder(poly, k=k)
    tail = np.zeros(depth + k, np.uint8)  # flushes the encoder and the decoder's traceback
    symbols = enc.encode(np.concatenate([sent_bits, tail]))
    rate = 0.5 * rs.k / rs.n
    sigma = np.sqrt(1 / (2 * rate * 10 ** (ebn0_db / 10)))
    # The channel: the BPSK symbols as a symbol list whose per-sample SNR gives noise
    # of standard deviation sigma per component; the receiver keeps the real part.
    points = np.zeros((symbols.size, 2))
    points[:, 0] = 1 - 2.0 * symbols
    received = render({"type": "symbols", "symbols": points.ravel().tolist(), "sps": 1,
                       "snr": -noise_level(sigma), "snr_mode": "fs", "seed": seed_from(rng),
                       "num_samples": symbols.size}).real.astype(np.float64)
    raw_errors = int(np.count_nonzero((received < 0) != symbols))
    llr = (2 * received / sigma**2).astype(np.float32)
    decoded = coding.Viterbi(poly, k=k, depth=depth).decode(llr)[: sent_bits.size]
    viterbi_errors = int(np.count_nonzero(decoded != sent_bits))

    rx = np.packbits(coding.Deinterleaver(rows=words, cols=rs.n, unit_bits=8).deinterleave(decoded))
    words_rx = np.split(rx, words)  # views: each word is corrected in place
    fixed = [rs.decode(w) for w in words_rx]
    ok = sum(int(np.array_equal(w[: rs.k], i)) for w, i in zip(words_rx, info))
    print(f"Coded link at Eb/N0 {ebn0_db:.1f} dB: {words} RS({rs.n},{rs.k}) words, "
          f"{bits.size} bits, {symbols.size} BPSK symbols")
    print(f"  channel symbol errors {raw_errors}, bit errors after Viterbi {viterbi_errors}")
    print(f"  Reed-Solomon corrections per word {fixed}, words recovered {ok}/{words}")


def agc_level(rng: np.random.Generator, n: int = 40000) -> None:
    """Level a 30 dB step in signal level with ``agc.AGC``, watched through telemetry.

    Examples
    --------
    >>> import numpy as np
    >>> from korvana import demo
    >>> demo.agc_level(np.random.default_rng(1))  # doctest: +SKIP
    """
    half = n // 2
    seed = seed_from(rng)
    # A QPSK stream of one symbol per sample at -40 dB, then at -10 dB.
    x = render(*({"type": "qpsk", "sps": 1, "seed": seed, "level": level, "num_samples": half}
                 for level in (-40.0, -10.0)))
    loop, tlm = agc.AGC(ref_db=0.0, loop_bw=0.005), telemetry.Telemetry(capacity=1024)
    loop.set_telemetry(tlm, "rx", decim=4)  # one record per 4 loop updates (32 samples)
    y = np.empty_like(x)
    block, records = 256, []
    for i in range(0, n, block):
        tlm.stamp = i  # each record carries the sample index of its block
        loop.steps(x[i:i + block], out=y[i:i + block])
        records.append(tlm.read())  # the consumer keeps up, block by block
    rec = np.concatenate(records)
    gain = rec[rec["probe"] == 0]
    before = gain["value"][gain["stamp"] + block <= half][-1]  # the last block before the jump
    after = gain["value"][-1]
    # The first block after the jump by whose end the gain is within 1 dB of where it settles.
    late = gain[gain["stamp"] >= half]
    settled = int(late["stamp"][np.argmax(np.abs(late["value"] - after) < 1.0)]) - half + block

    def db(s):
        return 10 * np.log10(np.mean(np.abs(s) ** 2))

    print(f"AGC loop_bw {loop.loop_bw}, decim {loop.decim}: input steps from {db(x[:half]):.0f} to "
          f"{db(x[half:]):.0f} dB at sample {half}")
    print(f"  telemetry: {gain.size} gain records, {tlm.dropped} dropped; gain {before:.0f} dB "
          f"before the step, {after:.0f} dB after")
    print(f"  output level {db(y[half - 5000:half]):.1f} dB before, {db(y[-5000:]):.1f} dB after; "
          f"gain within 1 dB of its final value {settled} samples after the jump")


def lowpass_select(rng: np.random.Generator, fs: float = 1e6) -> None:
    """Design a lowpass, stream a tone and an interferer through it, print what it removed.

    Examples
    --------
    >>> import numpy as np
    >>> from korvana import demo
    >>> demo.lowpass_select(np.random.default_rng(1))  # doctest: +SKIP
    """
    fpass, fstop, atten_db = 0.2, 0.3, 60.0  # 100 kHz and 150 kHz at fs = 1 MHz
    taps = filter.design_lowpass(fpass, fstop, atten_db)
    # The design's own stopband: its response from fstop to Nyquist against DC.
    resp = np.abs(np.fft.rfft(taps.astype(np.float64), 1 << 16))
    stop = resp[int(np.ceil(fstop * (resp.size - 1))):]
    design_db = 20 * np.log10(resp[0] / np.max(stop))

    n = 1 << 16
    t = np.arange(n) / fs
    x = render({"fs": fs, "num_samples": n, "sum": [
        {"type": "tone", "freq": 40e3, "level": db(0.5)},
        {"type": "tone", "freq": 300e3, "level": db(0.5)},
        {"type": "noise", "level": noise_level(1e-6), "seed": seed_from(rng)}]})

    fir = filter.FIR(taps)
    blocks, i = [], 0
    while i < n:  # uneven blocks, as a receiver's buffers arrive
        k = int(rng.integers(1, 5000))
        blocks.append(fir.execute(x[i : i + k]))
        i += k
    y = np.concatenate(blocks)[taps.size :]  # past the filter's start-up
    tail = t[taps.size :]

    def level(sig, f):
        return np.abs(np.mean(sig * np.exp(-2j * np.pi * f * tail)))

    kept_db = 20 * np.log10(level(y, 40e3) / 0.5)
    removed_db = 20 * np.log10(0.5 / level(y, 300e3))
    print(f"Lowpass {taps.size} taps (pass {fpass * fs / 2 / 1e3:.0f} kHz, stop "
          f"{fstop * fs / 2 / 1e3:.0f} kHz, asked {atten_db:.0f} dB), streamed in {len(blocks)} "
          f"uneven blocks")
    print(f"  stopband attenuation of the design at least {int(np.floor(design_db))} dB")
    print(f"  wanted tone at 40 kHz kept within {max(abs(kept_db), 0.01):.2f} dB, "
          f"interferer at 300 kHz down by at least {int(np.floor(min(removed_db, 120.0)))} dB")


def sync_detect(rng: np.random.Generator, n: int = 256) -> None:
    """Find a known sync word in a noisy stream with ``spectral.CorrDetector``.

    The word (n random BPSK chips) is hidden at a few offsets at -3 dB SNR per chip
    and the stream is pushed in uneven chunks. The detector correlates every frame of
    n samples; a word starting at offset o shows as a peak at lag o mod n in the frame
    that holds its start.

    Examples
    --------
    >>> import numpy as np
    >>> from korvana import demo
    >>> demo.sync_detect(np.random.default_rng(1))  # doctest: +SKIP
    """
    word = (2 * rng.integers(0, 2, n) - 1).astype(np.complex64)
    offsets = [300, 1805, 2590, 5130]
    length = 6400
    # Unit-power chips in noise of power 2: one segment per word, the noise before it
    # as its delay; the last segment's gap runs to the end of the stream.
    chips = np.stack([word.real, word.imag], axis=1).ravel().tolist()
    segments, end = [], 0
    for i, o in enumerate(offsets):
        segments.append({"type": "symbols", "symbols": chips, "sps": 1, "snr": -10 * np.log10(2),
                         "snr_mode": "fs", "seed": seed_from(rng), "num_samples": n,
                         "delay_samples": o - end})
        end = o + n
    segments[-1]["off_samples"] = length - end
    stream = render(*segments)
    det = spectral.CorrDetector(word, noise_mode="median", threshold=6.0)
    lags, pos, sizes = [], 0, [777, 1000, 37, 513, 2048, 1, 300]
    chunks = 0
    while pos < length:
        step = sizes[chunks % len(sizes)]
        lags += [hit[0] for hit in det.push(stream[pos:pos + step])]
        pos += step
        chunks += 1
    print(f"Sync word of {n} BPSK chips at -3 dB SNR per chip, hidden at offsets "
          f"{', '.join(map(str, offsets))} of a {length}-sample stream pushed in {chunks} "
          f"uneven chunks")
    print(f"  {len(lags)} detections above a test statistic of 6, at lags "
          f"{', '.join(map(str, lags))} (offsets mod {n}: "
          f"{', '.join(str(o % n) for o in offsets)})")


def capture_sigmf(rng: np.random.Generator, fs: float = 1e6) -> None:
    """Write a tone with an overload burst as a SigMF ci16 capture and read it back.

    Examples
    --------
    >>> import numpy as np
    >>> from korvana import demo
    >>> demo.capture_sigmf(np.random.default_rng(1))  # doctest: +SKIP
    """
    n, burst = 1 << 16, 4096
    t = np.arange(n) / fs
    # A tone in noise, interrupted by an overload: QPSK symbols at 1.5 times full
    # scale, so every component of the burst saturates.
    tone = [{"type": "tone", "freq": 125e3, "level": db(0.5)},
            {"type": "noise", "level": noise_level(1e-3), "seed": seed_from(rng)}]
    sym = (rng.integers(0, 2, (burst, 2)) * 3.0 - 1.5).ravel().tolist()
    x = render({"fs": fs, "num_samples": 20000, "sum": tone},
               {"fs": fs, "num_samples": burst, "type": "symbols", "symbols": sym, "sps": 1},
               {"fs": fs, "num_samples": n - 20000 - burst, "sum": tone})
    with tempfile.TemporaryDirectory() as d:
        data = os.path.join(d, "tone.sigmf-data")
        with scrivex.Writer(data, fs, file_type="sigmf", sample_type="ci16", fc=915e6) as w:
            w.track_clipping()
            for i in range(0, n, 8192):  # as a receiver hands over its buffers
                w.write(x[i:i + 8192])
            peak, clip = w.peak_dbfs, w.clip_fraction
        size = os.path.getsize(data)
        with open(os.path.join(d, "tone.sigmf-meta")) as f:
            meta = json.load(f)
        iq = np.fromfile(data, "<i2").astype(np.float64).view(np.complex128) / 32768.0
    tone = np.abs(np.mean(iq[:20000] * np.exp(-2j * np.pi * 125e3 * t[:20000])))
    print(f"Capture: {n} samples as SigMF {meta['global']['core:datatype']} at "
          f"{meta['global']['core:sample_rate'] / 1e6:.0f} MHz, data file {size} bytes")
    print(f"  peak {peak:.2f} dBFS, clip fraction {clip:.4f} (burst of {burst} samples at 1.5 "
          f"x full scale)")
    print(f"  tone read back at {20 * np.log10(tone):.2f} dBFS")


def _crc16(bits: np.ndarray) -> np.ndarray:
    """CRC-16 (polynomial 0x1021, initial value 0xFFFF) of a bit array, as 16 bits."""
    crc = 0xFFFF
    for b in bits:
        top = (crc >> 15) & 1
        crc = (crc << 1) & 0xFFFF
        if top ^ int(b):
            crc ^= 0x1021
    return np.array([(crc >> (15 - i)) & 1 for i in range(16)], np.uint8)


# CCSDS dual-basis octets to the conventional representation: XOR of these for the
# set bits 7 down to 0.
_DUAL_TO_CONV = [0xC5, 0x42, 0x2E, 0xFD, 0xF0, 0x79, 0xAC, 0xCC]


def _from_dual_basis(octets: np.ndarray) -> np.ndarray:
    out = np.zeros_like(octets)
    for i, c in enumerate(_DUAL_TO_CONV):
        out ^= np.where(octets & (0x80 >> i), c, 0).astype(octets.dtype)
    return out


def scene_link(rng: np.random.Generator, fs: float = 1e6, esno_db: float = 3.0) -> None:
    """Render a framed, coded BPSK frame beside a tone with ``corvel.Plan`` and decode it.

    The frame is the attached sync marker, a 1768-bit payload, its CRC-16 and the
    Reed-Solomon (255,223) check symbols, all convolutionally coded (K=7, rate 1/2)
    and sent as BPSK at 8 samples per symbol. The tone sits at 250 kHz, where the
    receiver's integrate-and-dump over one symbol does not see it.

    Examples
    --------
    >>> import numpy as np
    >>> from korvana import demo
    >>> demo.scene_link(np.random.default_rng(1))  # doctest: +SKIP
    """
    sps, level = 8, -3.0
    payload = rng.integers(0, 2, 1768).astype(np.uint8)
    frame_bits = 32 + 1768 + 16 + 256
    n = 2 * frame_bits * sps
    scene = json.dumps({"segments": [{"fs": fs, "num_samples": n, "sum": [
        {"type": "bits", "pattern": "".join(map(str, payload)), "asm": True, "rs_depth": 1,
         "conv": True, "sps": sps, "level": level, "snr": esno_db, "snr_mode": "esno",
         "seed": seed_from(rng)},
        {"type": "tone", "freq": fs / sps * 2, "level": -10.0}]}]})
    with corvel.Plan(scene) as plan:
        x = plan.render("")
        clean = plan.render('{"snr": 200}')  # the noise floor 200 dB below the BPSK
    # Integrate and dump; bit 0 is sent as +1. Per-symbol amplitude and noise variance
    # of the real part follow from the level and the Es/N0 of the scene.
    y = x.real.astype(np.float64).reshape(-1, sps).sum(axis=1)
    amp = sps * 10 ** (level / 20)
    var = sps * 10 ** ((level - esno_db) / 10) * sps / 2
    llr = (2 * amp * y / var).astype(np.float32)
    sent = clean.real.reshape(-1, sps).sum(axis=1) < 0
    hard_errors = int(np.count_nonzero((y < 0) != sent))
    poly, k, depth = [0o171, 0o133], 7, 35
    vit = coding.Viterbi(poly, k=k, depth=depth, invert=2)
    # No tail: the frame ends mid-trellis, so the decoder is flushed with erasures.
    decoded = vit.decode(np.concatenate([llr, np.zeros(2 * (depth + k), np.float32)]))
    decoded = decoded[:frame_bits]
    asm = np.unpackbits(np.array([0x1A, 0xCF, 0xFC, 0x1D], np.uint8))
    body = decoded[32:]
    rs = coding.ReedSolomon(nroots=32, field_poly=0x87, first_root=112, root_stride=11)
    word = _from_dual_basis(np.packbits(body))
    fixed = rs.decode(word)
    info = np.unpackbits(np.packbits(body)[:223])  # as received, before any correction
    payload_errors = int(np.count_nonzero(info[:1768] != payload))
    crc_ok = bool(np.array_equal(info[1768:], _crc16(payload)))
    print(f"Scene: BPSK frame (sync marker, CRC-16, RS(255,223), K=7 rate-1/2 code) at Es/N0 "
          f"{esno_db:.0f} dB beside a tone at {fs / sps * 2 / 1e3:.0f} kHz, {x.size} samples "
          f"rendered")
    print(f"  channel symbol errors {hard_errors}; sync marker "
          f"{'found' if np.array_equal(decoded[:32], asm) else 'missed'}, payload bit errors "
          f"{payload_errors}, CRC {'ok' if crc_ok else 'failed'}, Reed-Solomon corrections "
          f"{fixed}")


def acquire_carrier(rng: np.random.Generator, fs: float = 8000.0, baud: float = 1000.0) -> None:
    """Find the residual carrier of BPSK in noise with ``acquire.CarrierAcquisition``.

    Rectangular-pulse BPSK at 8 samples per symbol and 10 dB SNR sits a little off
    DC, as it would after a receiver's tuner. The search averages the spectrum over a
    dwell designed for a weak signal (per-sample amplitude SNR 0.05), correlates it
    with the sinc**2 shape of the modulation and reports the carrier's offset, refined
    below one bin, for a tracking loop to start from.

    Examples
    --------
    >>> import numpy as np
    >>> from korvana import demo
    >>> demo.acquire_carrier(np.random.default_rng(1))  # doctest: +SKIP
    """
    sps, snr_db = int(fs / baud), 10.0
    for true_hz in (123.0, -250.0):
        with acquire.CarrierAcquisition(fs, baud, sequential=False, design_snr=0.05) as acq:
            n = acq.dwell_target * round(fs / (0.1 * baud))  # blocks of ten symbols
            # PN-driven BPSK on the residual carrier; the SNR is per sample ("fs").
            x = render({"type": "bpsk", "fs": fs, "num_samples": n, "sps": sps,
                        "freq": true_hz, "pn_length": 23, "snr": snr_db, "snr_mode": "fs",
                        "seed": seed_from(rng)})
            acq.steps(x)
            if true_hz > 0:
                print(f"Carrier acquisition of {baud:.0f} Bd BPSK at {fs / 1e3:.0f} kHz, "
                      f"{snr_db:.0f} dB SNR: {acq.nfft}-bin spectrum "
                      f"({fs / acq.nfft:.3f} Hz bins), dwell of {acq.dwell_target} blocks")
            print(f"  residual carrier {true_hz:+.0f} Hz: acquired {acq.residual_hz:+.0f} Hz "
                  f"after {acq.n_blocks} blocks (ready {acq.ready})")


def main() -> None:
    """Run the demonstration and print what it measured.

    Examples
    --------
    >>> from korvana import demo
    >>> demo.main()  # doctest: +SKIP
    """
    rng = np.random.default_rng(2026)
    fft_tone()
    psd_measure(rng)
    coded_link(rng)
    lowpass_select(rng)
    agc_level(rng)
    sync_detect(rng)
    capture_sigmf(rng)
    scene_link(rng)
    acquire_carrier(rng)


if __name__ == "__main__":
    main()
