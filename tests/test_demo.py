"""The demonstration pipeline runs end to end and recovers what it sent."""

import re
import subprocess
import sys

import pytest


@pytest.fixture(scope="module")
def out():
    """What one run of ``python -m korvana.demo`` printed."""
    res = subprocess.run([sys.executable, "-m", "korvana.demo"], capture_output=True, text=True,
                         timeout=300)
    assert res.returncode == 0, res.stderr
    return res.stdout


def test_demo_measures_the_tone_and_recovers_every_codeword(out):
    assert "peak bin 125 (125.0 kHz), level -6.02 dBFS" in out
    assert "tone band power -12.04 dBFS" in out
    sfdr = float(re.search(r"SFDR (-?[\d.]+) dB", out).group(1))
    assert abs(sfdr - 40.0) < 0.5
    got, total = map(int, re.search(r"words recovered (\d+)/(\d+)", out).groups())
    assert got == total == 4


def test_demo_lowpass_keeps_the_tone_and_removes_the_interferer(out):
    taps, asked = map(int, re.search(r"Lowpass (\d+) taps .*asked (\d+) dB", out).groups())
    assert taps == 75
    design = int(re.search(r"stopband attenuation of the design at least (\d+) dB", out).group(1))
    assert design >= asked - 1
    kept = float(re.search(r"kept within ([\d.]+) dB", out).group(1))
    removed = int(re.search(r"down by at least (\d+) dB", out).group(1))
    assert kept < 0.1 and removed >= asked


def test_demo_agc_levels_a_30_db_step_and_reads_its_gain_back(out):
    assert "input steps from -40 to -10 dB" in out
    m = re.search(r"(\d+) gain records, (\d+) dropped; gain (-?\d+) dB before the step, "
                  r"(-?\d+) dB after", out)
    assert m and int(m.group(1)) > 0 and int(m.group(2)) == 0
    assert (int(m.group(3)), int(m.group(4))) == (40, 10)
    before, after = map(float, re.search(r"output level (-?[\d.]+) dB before, (-?[\d.]+) dB after",
                                         out).groups())
    assert abs(before) < 0.5 and abs(after) < 0.5
    settled = int(re.search(r"final value (\d+) samples after the jump", out).group(1))
    assert 0 < settled < 2000


def test_demo_finds_the_sync_word_at_every_offset(out):
    offsets = [int(v) for v in re.search(r"hidden at offsets ([\d, ]+) of", out).group(1).split(",")]
    m = re.search(r"(\d+) detections above a test statistic of 6, at lags ([\d, ]+) \(offsets mod "
                  r"(\d+)", out)
    assert m, out
    n = int(m.group(3))
    lags = [int(v) for v in m.group(2).split(",")]
    assert int(m.group(1)) == len(offsets)
    assert lags == [o % n for o in offsets]


def test_demo_capture_reports_size_peak_and_clipping(out):
    # 65536 samples of two int16 components; every component of the 4096-sample burst saturates.
    assert "65536 samples as SigMF ci16_le at 1 MHz, data file 262144 bytes" in out
    assert "peak 3.52 dBFS, clip fraction 0.0625" in out
    assert "tone read back at -6.02 dBFS" in out


def test_demo_scene_frame_is_received_and_decoded(out):
    n = int(re.search(r"Scene: .* (\d+) samples rendered", out).group(1))
    assert n == 2 * (32 + 1768 + 16 + 256) * 8  # one coded frame at 8 samples per symbol
    m = re.search(r"channel symbol errors (\d+); sync marker found, payload bit errors 0, CRC ok, "
                  r"Reed-Solomon corrections (\d+)", out)
    assert m, out
    # Es/N0 3 dB: about Q(2) = 2.3 % of the 4144 channel symbols are wrong before decoding.
    assert 40 < int(m.group(1)) < 160
    assert int(m.group(2)) <= 16


def test_demo_acquires_the_residual_carriers(out):
    assert "512-bin spectrum (15.625 Hz bins), dwell of 557 blocks" in out
    found = re.findall(r"residual carrier ([+-]\d+) Hz: acquired ([+-]\d+) Hz after (\d+) blocks "
                       r"\(ready (\w+)\)", out)
    assert [int(t) for t, _, _, _ in found] == [123, -250]
    for true_hz, got_hz, blocks, ready in found:
        # Within half a bin of the truth, after exactly the designed dwell.
        assert abs(int(got_hz) - int(true_hz)) <= 7.8
        assert (int(blocks), ready) == (557, "True")
