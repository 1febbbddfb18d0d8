"""CarrierAcquisition: design rules, acquisitions of BPSK with a residual carrier against a
plain NumPy block loop, false alarms on noise, chunking, limits, blobs and templates."""

import pickle

import numpy as np
import pytest

from korvana import acquire

FS, RS = 8000.0, 1000.0
BIN = FS / 512  # zero-padded bin of the 8000/1000 configuration
PFA_RAYLEIGH_SCALE = 7.9


def bpsk(n, f_hz, snr_db=None, seed=0, fs=FS, sps=8):
    """Unit-power BPSK with rectangular pulses on a residual carrier, plus complex
    Gaussian noise of power 10**(-snr_db/10) (none when snr_db is None)."""
    r = np.random.default_rng(seed)
    sym = r.integers(0, 2, n // sps + 1) * 2.0 - 1.0
    x = np.repeat(sym, sps)[:n] * np.exp(2j * np.pi * f_hz * np.arange(n) / fs)
    if snr_db is not None:
        sigma = 10 ** (-snr_db / 20) / np.sqrt(2)
        x = x + sigma * (r.standard_normal(n) + 1j * r.standard_normal(n))
    return x.astype(np.complex64)


def noise(n, seed):
    r = np.random.default_rng(seed)
    return (r.standard_normal(n) + 1j * r.standard_normal(n)).astype(np.complex64)


def default_template(fs, rs, nfft):
    f = (np.arange(nfft) - nfft / 2) * fs / nfft
    return (np.sinc(f / rs) ** 2).astype(np.float32)


def numpy_acquisition(x, fs=FS, rs=RS, n_fft=80, pad=4, pfa=1e-3, sequential=True,
                      limit=100000):
    """The search written plainly in float64: Hann-windowed blocks, running mean of the
    DC-centred power spectrum, circular correlation with the template, peak over the
    (upper) median of the correlation magnitudes against the ratio threshold, parabola
    through the peak. Returns (ready, n_blocks, residual_hz, margin): margin is the
    smallest relative distance |stat/threshold - 1| over the tests made."""
    nfft = 1 << int(np.ceil(np.log2(n_fft * pad)))
    w = 0.5 - 0.5 * np.cos(2 * np.pi * np.arange(n_fft) / (n_fft - 1))
    t = default_template(fs, rs, nfft).astype(np.float64)
    ft = np.conj(np.fft.fft(t))
    ray = np.sqrt(-2 * np.log(pfa))
    acc = np.zeros(nfft)
    margin = np.inf
    for k in range(1, min(len(x) // n_fft, limit) + 1):
        blk = x[(k - 1) * n_fft:k * n_fft].astype(np.complex128) * w
        acc += np.fft.fftshift(np.abs(np.fft.fft(blk, nfft)) ** 2) / w.sum() ** 2
        if not sequential and k != limit:
            continue
        c = np.fft.ifft(np.fft.fft(acc / k) * ft)
        mag = np.abs(c)
        lag = int(np.argmax(mag))
        stat = mag[lag] / np.sort(mag)[nfft // 2]
        thr = np.float32(1 + np.sqrt((t ** 2).sum() / k) * ray * PFA_RAYLEIGH_SCALE / t.sum())
        margin = min(margin, abs(stat / thr - 1))
        if stat > thr:
            a, b, e = c.real[(lag - 1) % nfft], c.real[lag], c.real[(lag + 1) % nfft]
            den = a - 2 * b + e
            v = lag + (0.5 * (a - e) / den if den != 0 else 0.0)
            if v > nfft / 2:
                v -= nfft
            return True, k, v * fs / nfft, margin
    return False, min(len(x) // n_fft, limit), 0.0, margin


# ---------------------------------------------------------------- design rules


@pytest.mark.parametrize("kw, nfft, dwell", [
    ({}, 512, 1),
    ({"design_snr": 0.1}, 512, 48),
    ({"design_snr": 0.05}, 512, 557),
    ({"design_snr": 0.0}, 512, 100000),       # unreachable: the whole cap
    ({"zero_pad": 1}, 128, 1),
    ({"zero_pad": 2}, 256, 1),
    ({"resolution_hz": 100.0}, 512, 1),       # what resolution_hz=0 means at 1000 Bd
    ({"resolution_hz": 500.0}, 64, 1),        # n_fft = 16
    ({"resolution_hz": 3000.0}, 16, 1),       # n_fft = round(2.67) = 3
    ({"resolution_hz": 5000.0, "window": "kaiser"}, 8, 2),   # n_fft = 2: two looks
    ({"resolution_hz": 1e9, "window": "blackman-harris"}, 8, 2),
])
def test_block_and_spectrum_sizes_and_dwell(kw, nfft, dwell):
    a = acquire.CarrierAcquisition(FS, RS, **kw)
    assert (a.nfft, a.dwell_target) == (nfft, dwell)
    assert (a.n_blocks, a.ready, a.residual_hz) == (0, False, 0.0)


def test_dwell_follows_the_samples_per_block():
    # Ten times the samples per block at 0.05: 12 looks instead of 557.
    a = acquire.CarrierAcquisition(FS, RS, resolution_hz=10.0, design_snr=0.05)
    assert a.dwell_target == 12
    # Raising pd or lowering pfa never shortens the dwell.
    dwells = [acquire.CarrierAcquisition(FS, RS, design_snr=0.1, pd=pd).dwell_target
              for pd in (0.5, 0.9, 0.99)]
    assert dwells == sorted(dwells) and dwells[0] < dwells[-1]
    dwells = [acquire.CarrierAcquisition(FS, RS, design_snr=0.1, pfa=pfa).dwell_target
              for pfa in (1e-1, 1e-3, 1e-6)]
    assert dwells == sorted(dwells) and dwells[0] < dwells[-1]


@pytest.mark.parametrize("blocks", [0, 1, 7])
def test_max_n_blocks_caps_the_sequential_search(blocks):
    a = acquire.CarrierAcquisition(FS, RS, max_n_blocks=blocks)
    assert a.max_n_blocks == max(blocks, 1)
    a.steps(np.zeros(80 * 20 + 3, np.complex64))  # zeros never detect
    assert (a.n_blocks, a.ready) == (max(blocks, 1), False)


REFUSED = [
    {"design_snr": -0.5}, {"design_snr": float("nan")},
    {"pd": 1.0}, {"pd": 0.0}, {"pd": 1.5}, {"pd": float("nan")},
    {"pfa": 1.0}, {"pfa": 0.0}, {"pfa": -1e-3}, {"pfa": float("nan")},
    {"sample_rate_hz": 0.0}, {"sample_rate_hz": -8000.0}, {"sample_rate_hz": float("inf")},
    {"symbol_rate_hz": 0.0}, {"symbol_rate_hz": float("nan")},
    {"zero_pad": 0}, {"zero_pad": -1},
    {"resolution_hz": 1e-300},                 # a block no memory holds
    {"zero_pad": 1 << 21},                     # a spectrum whose blob outgrows 32 bits
    {"resolution_hz": 5000.0},                 # two-point Hann window: all zeros
    {"psd_template": np.ones(511, np.float32)},
    {"psd_template": np.ones(513, np.float32)},
    {"psd_template": np.zeros(512, np.float32)},
    {"psd_template": -np.ones(512, np.float32)},
    {"psd_template": np.r_[np.ones(511), np.nan].astype(np.float32)},
]


@pytest.mark.parametrize("kw", REFUSED, ids=[str(sorted(k))[:40] + str(i)
                                              for i, k in enumerate(REFUSED)])
def test_invalid_configurations_are_refused(kw):
    args = {"sample_rate_hz": FS, "symbol_rate_hz": RS, **kw}
    with pytest.raises(MemoryError, match="^carrier_acq_create returned NULL$"):
        acquire.CarrierAcquisition(**args)


def test_argument_errors():
    with pytest.raises(ValueError, match='^window must be one of "hann", "kaiser", '
                                         '"blackman-harris", got \'Hann\'$'):
        acquire.CarrierAcquisition(FS, RS, window="Hann")
    with pytest.raises(TypeError):
        acquire.CarrierAcquisition(FS)
    with pytest.raises(TypeError):
        acquire.CarrierAcquisition(FS, RS, 0.0, 4, "hann", 0.0, None, 1e-3, 0.9, 2.0, True, 5, 1)
    with pytest.raises(ValueError):
        acquire.CarrierAcquisition(FS, RS, psd_template=["a"] * 512)


# ---------------------------------------------------------------- acquisitions

SWEEP = sorted({*np.linspace(-3000.0, 3000.0, 13), 123.0, -250.0})


@pytest.mark.parametrize("snr_db, design_snr, tol_bins", [
    (None, 0.1, 0.01),   # noise-free: 48 blocks average the data out
    (20.0, 0.1, 0.5),
    (10.0, 0.05, 0.5),   # 557 blocks
    (0.0, 0.05, 1.5),
])
def test_non_sequential_acquisition_sweep(snr_db, design_snr, tol_bins):
    for i, f in enumerate(SWEEP):
        a = acquire.CarrierAcquisition(FS, RS, sequential=False, design_snr=design_snr)
        a.steps(bpsk(80 * a.dwell_target, f, snr_db, seed=i))
        assert a.ready, f
        assert a.n_blocks == a.dwell_target
        assert abs(a.residual_hz - f) < tol_bins * BIN, f


def test_sequential_acquisition_fires_early_at_high_snr():
    errs = []
    for i, f in enumerate(SWEEP):
        a = acquire.CarrierAcquisition(FS, RS)
        a.steps(bpsk(32000, f, 20.0, seed=100 + i))
        assert a.ready and a.n_blocks == 1, f
        errs.append(abs(a.residual_hz - f) / BIN)
    # One block of ten symbols: most first decisions land within half a bin.
    assert np.median(errs) < 0.5


@pytest.mark.parametrize("f, lag", [(123.0, 8), (-250.0, 496)])
def test_reference_residuals(f, lag):
    # 32000 samples, default settings and template, noise-free; seeds 0..9 of the data.
    for seed in range(10):
        a = acquire.CarrierAcquisition(FS, RS)
        a.steps(bpsk(32000, f, seed=seed))
        assert a.ready
        got_lag = round(a.residual_hz / BIN) % a.nfft
        if abs(a.residual_hz - f) < 0.5:
            assert got_lag == lag
    # Averaged over 48 blocks the data no longer matter: within 0.5 Hz every time.
    for seed in range(10):
        a = acquire.CarrierAcquisition(FS, RS, sequential=False, design_snr=0.1)
        a.steps(bpsk(32000, f, seed=seed))
        assert a.ready and abs(a.residual_hz - f) < 0.5
        assert round(a.residual_hz / BIN) % a.nfft == lag


# Just inside +-fs/2: lags above nfft/2 read as negative frequencies.
@pytest.mark.parametrize("f", [-3990.0, -1500.0, 0.0, 123.0, 2200.0, 3990.0])
def test_pure_tone_is_found_to_a_small_fraction_of_a_bin(f):
    a = acquire.CarrierAcquisition(FS, RS)
    a.steps(np.exp(2j * np.pi * f * np.arange(800) / FS).astype(np.complex64))
    assert a.ready and a.n_blocks == 1
    assert abs(a.residual_hz - f) < 0.01 * BIN


def test_matches_a_numpy_block_loop():
    """Decisions and residuals of noisy searches agree with the plain float64 loop,
    except where a statistic sits within float32 rounding of its threshold."""
    compared = 0
    for seed in range(40):
        r = np.random.default_rng(seed)
        f = r.uniform(-3000, 3000)
        snr = r.choice([-12.0, -8.0, -4.0, 0.0])
        seq = bool(seed % 2)
        x = bpsk(80 * 60, f, snr, seed=seed)
        kw = {} if seq else {"sequential": False, "design_snr": 0.1}
        a = acquire.CarrierAcquisition(FS, RS, **kw)
        a.steps(x)
        ready, blocks, res, margin = numpy_acquisition(
            x, sequential=seq, limit=100000 if seq else a.dwell_target)
        if margin < 1e-4:
            continue
        compared += 1
        assert (a.ready, a.n_blocks) == (ready, blocks), seed
        assert abs(a.residual_hz - res) < 0.02 * BIN, seed
    assert compared >= 35


# ---------------------------------------------------------------- false alarms


@pytest.mark.parametrize("pfa, trials", [(0.1, 2000), (0.01, 2000)])
@pytest.mark.parametrize("mode", ["one sequential test", "one dwell test"])
def test_noise_alone_alarms_no_more_than_designed(pfa, trials, mode):
    alarms = 0
    for s in range(trials):
        if mode == "one sequential test":
            a = acquire.CarrierAcquisition(FS, RS, pfa=pfa, max_n_blocks=1)
        else:
            a = acquire.CarrierAcquisition(FS, RS, pfa=pfa, sequential=False, design_snr=0.2)
        a.steps(noise(80 * a.dwell_target if mode == "one dwell test" else 80, seed=s))
        alarms += a.ready
    assert alarms <= pfa * trials


def test_sequential_search_on_noise_alarms_rarely():
    # Twenty tests per trial: still no more alarms than the single-test rate.
    pfa, trials, alarms = 0.01, 400, 0
    for s in range(trials):
        a = acquire.CarrierAcquisition(FS, RS, pfa=pfa, max_n_blocks=20)
        a.steps(noise(80 * 20, seed=10000 + s))
        alarms += a.ready
        assert a.ready or a.n_blocks == 20
    assert alarms <= pfa * trials


# ---------------------------------------------------------------- streaming


@pytest.mark.parametrize("seq", [True, False])
def test_any_chunking_gives_identical_results(seq, rng):
    x = bpsk(80 * 50 + 13, 777.0, -6.0, seed=4)
    kw = {} if seq else {"sequential": False, "design_snr": 0.1}
    whole = acquire.CarrierAcquisition(FS, RS, **kw)
    whole.steps(x)
    ones = acquire.CarrierAcquisition(FS, RS, **kw)
    for i in range(80 * 5):
        ones.steps(x[i:i + 1])
    ones.steps(x[80 * 5:])
    results = [ones]
    for _ in range(6):
        cuts = np.sort(rng.integers(0, x.size, rng.integers(1, 40)))
        a = acquire.CarrierAcquisition(FS, RS, **kw)
        for part in np.split(x, cuts):
            a.steps(part)
        results.append(a)
    for a in results:
        assert (a.n_blocks, a.ready, a.residual_hz) == (whole.n_blocks, whole.ready,
                                                         whole.residual_hz)
        if not whole.ready:
            assert a.get_state() == whole.get_state()


def test_non_sequential_tests_exactly_once():
    # A strong carrier is not declared before the dwell is complete...
    a = acquire.CarrierAcquisition(FS, RS, sequential=False, design_snr=0.1)
    x = bpsk(80 * 60, -1234.0, 20.0, seed=2)
    a.steps(x[:80 * 47 + 79])
    assert (a.n_blocks, a.ready) == (47, False)
    a.steps(x[80 * 47 + 79:])
    assert (a.n_blocks, a.ready) == (48, True)
    assert abs(a.residual_hz + 1234.0) < 0.5 * BIN
    # ...and a dwell that ended on noise ignores the carrier that follows.
    b = acquire.CarrierAcquisition(FS, RS, sequential=False, design_snr=0.1)
    b.steps(np.zeros(80 * 48, np.complex64))
    assert (b.n_blocks, b.ready) == (48, False)
    before = b.get_state()
    b.steps(x)
    assert (b.n_blocks, b.ready) == (48, False)
    assert b.get_state() == before


def test_input_after_detection_is_ignored():
    a = acquire.CarrierAcquisition(FS, RS)
    a.steps(bpsk(200, 400.0, seed=1))
    assert a.ready and a.n_blocks == 1
    before = a.get_state()
    a.steps(bpsk(8000, -2000.0, seed=2))
    assert a.get_state() == before


def test_accepts_any_complex_array_like():
    x = bpsk(800, 600.0, seed=3)
    a, b = acquire.CarrierAcquisition(FS, RS), acquire.CarrierAcquisition(FS, RS)
    a.steps(x)
    b.steps(x.reshape(10, 80).tolist())
    assert (b.ready, b.residual_hz) == (a.ready, a.residual_hz)
    with pytest.raises(TypeError):
        acquire.CarrierAcquisition(FS, RS).steps(x.astype(np.complex128))
    a = acquire.CarrierAcquisition(FS, RS)
    a.steps(np.zeros(0, np.complex64))
    assert a.n_blocks == 0


def test_non_finite_samples_do_not_poison_the_search():
    # A block holding NaN is counted but left out of the average.
    a = acquire.CarrierAcquisition(FS, RS, sequential=False, design_snr=0.1)
    x = bpsk(80 * 48, 900.0, 20.0, seed=6)
    x[5] = np.nan
    a.steps(x)
    assert a.n_blocks == 48 and a.ready
    assert abs(a.residual_hz - 900.0) < 0.5 * BIN


# ---------------------------------------------------------------- state and travel


def test_reset_and_blob_before_reset():
    a = acquire.CarrierAcquisition(FS, RS, max_n_blocks=30)
    a.steps(np.zeros(80 * 3 + 5, np.complex64))
    blob = a.get_state()
    a.steps(bpsk(400, 300.0, seed=1))
    assert a.ready
    a.reset()
    assert (a.n_blocks, a.ready, a.residual_hz) == (0, False, 0.0)
    assert a.dwell_target == 1 and a.max_n_blocks == 30
    a.set_state(blob)
    assert (a.n_blocks, a.ready) == (3, False)
    twin = acquire.CarrierAcquisition(FS, RS, max_n_blocks=30)
    twin.set_state(blob)
    y = bpsk(400, 300.0, seed=1)
    a.steps(y)
    twin.steps(y)
    assert a.ready and a.get_state() == twin.get_state()


def test_blob_layout():
    a = acquire.CarrierAcquisition(FS, RS, max_n_blocks=9)
    a.steps(np.zeros(80 * 2 + 7, np.complex64))
    b = a.get_state()
    psd = 40 + 8 * 512
    det = int.from_bytes(b[72 + psd + 8:72 + psd + 12], "little")
    assert len(b) == 72 + psd + det + 8 * 80
    assert b[:4] == b"CAQR" and b[72:76] == b"PSD " and b[72 + psd:72 + psd + 4] == b"DET1"
    le = lambda o: int.from_bytes(b[o:o + 8], "little")
    assert (le(16), le(24), le(32), le(40), b[48], le(64)) == (512, 1, 9, 2, 0, 7)
    # Any non-zero ready byte reads as a detection.
    c = bytearray(b)
    c[48] = 0x80
    a.set_state(bytes(c))
    assert a.ready


@pytest.mark.parametrize("other, error", [
    ({"zero_pad": 2}, "^state blob size mismatch$"),
    ({"resolution_hz": 50.0}, "^state blob size mismatch$"),
    ({"design_snr": 0.1}, "^set_state rejected the blob$"),      # another dwell_target
    ({"max_n_blocks": 99}, "^set_state rejected the blob$"),
])
def test_blobs_of_another_configuration_are_refused(other, error):
    src = acquire.CarrierAcquisition(FS, RS, **other)
    src.steps(np.zeros(80 * 2 + 1, np.complex64))
    dst = acquire.CarrierAcquisition(FS, RS)
    dst.steps(np.zeros(80 + 3, np.complex64))
    before = dst.get_state()
    with pytest.raises(ValueError, match=error):
        dst.set_state(src.get_state())
    assert dst.get_state() == before


def test_blob_past_the_limit_of_this_mode_is_refused():
    # A sequential search 5 blocks in does not fit a single test at block 1.
    src = acquire.CarrierAcquisition(FS, RS, max_n_blocks=100000)
    src.steps(np.zeros(80 * 5, np.complex64))
    dst = acquire.CarrierAcquisition(FS, RS, sequential=False)
    assert dst.dwell_target == 1
    with pytest.raises(ValueError, match="^set_state rejected the blob$"):
        dst.set_state(src.get_state())


def test_supplied_template_travels_and_acts():
    # A single-bin template turns the search into a tone finder.
    t = np.zeros(512)
    t[256] = 1.0
    a = acquire.CarrierAcquisition(FS, RS, psd_template=t)          # float64 accepted
    b = acquire.CarrierAcquisition(FS, RS, psd_template=list(t))
    a.steps(np.exp(2j * np.pi * 1000.0 * np.arange(160) / FS).astype(np.complex64))
    assert a.ready and abs(a.residual_hz - 1000.0) < 0.01 * BIN
    a2 = pickle.loads(pickle.dumps(a))
    assert (a2.ready, a2.residual_hz, a2.get_state()) == (a.ready, a.residual_hz, a.get_state())
    b2 = pickle.loads(pickle.dumps(b))
    assert b2.get_state() == b.get_state()
    # The rebuilt object carries the template, not the default shape.
    args = a.__reduce__()[1][1]
    np.testing.assert_array_equal(args["psd_template"], t.astype(np.float32))
    # None and an empty array both mean the default template.
    d = acquire.CarrierAcquisition(FS, RS, psd_template=np.zeros(0, np.float32))
    assert d.__reduce__()[1][1]["psd_template"] is None
    e = acquire.CarrierAcquisition(FS, RS, psd_template=default_template(FS, RS, 512))
    x = bpsk(8000, -700.0, 0.0, seed=8)
    d.steps(x)
    e.steps(x)
    assert (d.ready, d.n_blocks, d.residual_hz) == (e.ready, e.n_blocks, e.residual_hz)


def test_pickle_keeps_every_parameter():
    a = acquire.CarrierAcquisition(16000.0, 2000.0, resolution_hz=150.0, zero_pad=2,
                                   window="kaiser", beta=6.0, pfa=0.01, pd=0.8,
                                   design_snr=0.3, sequential=False, max_n_blocks=77)
    a.steps(np.zeros(333, np.complex64))
    args = a.__reduce__()[1][1]
    assert args == {"sample_rate_hz": 16000.0, "symbol_rate_hz": 2000.0,
                    "resolution_hz": 150.0, "zero_pad": 2, "window": "kaiser", "beta": 6.0,
                    "psd_template": None, "pfa": 0.01, "pd": 0.8, "design_snr": 0.3,
                    "sequential": False, "max_n_blocks": 77}
    b = pickle.loads(pickle.dumps(a))
    assert b.get_state() == a.get_state()
    assert (b.nfft, b.dwell_target, b.n_blocks) == (a.nfft, a.dwell_target, a.n_blocks)
