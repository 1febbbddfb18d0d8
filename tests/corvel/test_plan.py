"""corvel.Plan: preparation and its refusals, renders and their overrides, gap draws,
calibration measured on the output, plan blobs and files, determinism and
concurrent renders."""

import copy
import json
import math
import pickle
import struct
import threading

import numpy as np
import pytest

from korvana import corvel

M64 = (1 << 64) - 1


def draw_range(seed, pas, instance, segment, salt, lo, hi):
    """The gap draw, written out from its definition."""
    key = ((pas << 32) ^ ((instance & 0xFFFF) << 48) ^ ((segment & 0xFFFFFF) << 40)
           ^ ((seed * 0xD1B54A32D192ED03) & M64) ^ (salt << 8)) & M64
    x = (key + 0x9E3779B97F4A7C15) & M64
    x = ((x ^ (x >> 30)) * 0xBF58476D1CE4E5B9) & M64
    x = ((x ^ (x >> 27)) * 0x94D049BB133111EB) & M64
    u = (x >> 11) ^ (x >> 42)
    return int(float(lo) + 0.5 + (float(hi) - float(lo)) * 2.0**-53 * float(u))


def scene(*segments, **top):
    return json.dumps({"segments": list(segments), **top})


def power_db(x):
    return 10 * math.log10(float(np.mean(np.abs(x.astype(np.complex128)) ** 2)))


def prepare_error(text):
    with pytest.raises(RuntimeError) as e:
        corvel.Plan(text)
    assert str(e.value) == "corvel_prepare failed"
    return e.value.__cause__


# ---------------------------------------------------------------- refusals

TONE = {"type": "tone", "num_samples": 64}


@pytest.mark.parametrize("text,why", [
    ("not json", "the scene is not valid JSON"),
    (scene(), '"segments" must be a non-empty array'),
    (scene(TONE, repeat=True), 'a scene with "repeat" cannot be prepared'),
    (scene(TONE, continuous=True), 'a scene with "continuous" cannot be prepared'),
    (scene({"type": "tone", "num_samples": [10, 20]}),
     "segment 1: a ranged num_samples cannot be prepared"),
    (scene(TONE, {"type": "tone", "freq": [100, 200], "num_samples": 8}),
     "segment 2, source 1: ranged values cannot be prepared"),
    (scene({"num_samples": 8, "sum": [{"type": "tone"}, {"type": "tone"},
                                      {"type": "bpsk", "level": [-3, 0]}]}),
     "segment 1, source 3: ranged values cannot be prepared"),
    (scene({**TONE, "doppler": 1.5}), "segment 1, source 1: Doppler cannot be prepared"),
    (scene({**TONE, "fs": 48000}, {**TONE, "fs": 44100}),
     "segment 2: fs 44100 differs from the first segment's 48000"),
    (scene({"type": "noise", "num_samples": 64}), "the scene has no signal source to cache"),
    (scene({"num_samples": 8, "sum": [{"type": "noise"}, {"type": "tone"}]}),
     "segment 1, source 1: the noise source must be the last source of its segment"),
    (scene({"num_samples": 8, "sum": [{"type": "tone"}, {"type": "noise"}, {"type": "noise"}]}),
     "segment 1: more than one noise source"),
    (scene({"num_samples": 8, "sum": [{"type": "tone", "background": True}, {"type": "pn"},
                                      {"type": "tone", "background": True}]}),
     "segment 1, source 3: a background source follows a foreground source"),
    (scene({"num_samples": 8, "sum": [{"type": "bpsk", "snr": 5},
                                      {"type": "tone", "snr": 20, "level": -1}]}),
     "segment 1, source 2: a noisy source after the first one of a sum must have level 0"),
    (scene({"type": "tone"}), "segment 1: num_samples must be above 0"),
    (scene({"type": "wave", "num_samples": 8}), "segment 1, source 1: the source cannot be parsed"),
    (scene({"type": "tone", "sum": [TONE], "num_samples": 8}),
     'segment 1: has both "sum" and "type"'),
    (scene({"type": "bpsk", "num_samples": 8, "pn_length": 70}),
     "segment 1, source 1: its generator cannot be created"),
    # A framing validation message is passed on as it is.
    (scene({"type": "tone", "num_samples": 8, "sync": "1011"}),
     "--acq-code/--sync frame a waveform, and this type carries no bit stream to frame"),
    (scene({"type": "bits", "num_samples": 8, "pattern": "1" * 100, "rs_depth": 6}),
     "--rs-depth must be 1, 2, 3, 4, 5 or 8"),
])
def test_refused_scenes_say_why(text, why):
    cause = prepare_error(text)
    assert isinstance(cause, ValueError)
    assert str(cause).startswith(why), str(cause)


def test_scenes_that_can_be_prepared():
    # fs written as 48000 and 48000.0 is the same rate.
    assert corvel.Plan('{"segments": [{"type": "tone", "fs": 48000, "num_samples": 8},'
                       '{"type": "tone", "fs": 48000.0, "num_samples": 8}]}').length() == 16
    # Noise alone beside a segment with a signal renders unit-power noise at its level.
    p = corvel.Plan(scene({"type": "tone", "num_samples": 16},
                          {"type": "noise", "level": -10, "num_samples": 1 << 18}))
    x = p.render("")
    assert p.n_sources() == 1 and x.size == 16 + (1 << 18)
    assert abs(power_db(x[16:]) + 10) < 0.05


def test_reinitialising_with_a_refused_scene_leaves_the_plan_closed():
    p = corvel.Plan(scene(TONE))
    with pytest.raises(RuntimeError, match="^corvel_prepare failed$"):
        p.__init__("{}")
    with pytest.raises(RuntimeError, match="^Plan is closed$"):
        p.length()
    p.__init__(scene({"type": "tone", "num_samples": 9}))
    assert p.length() == 9


# ---------------------------------------------------------------- renders and overrides

def test_baseline_render_for_empty_object_and_unparsable_overrides():
    p = corvel.Plan(scene({"type": "bpsk", "snr": 5, "num_samples": 500}))
    a, b, c = p.render(""), p.render("{}"), p.render("not json")
    assert a.dtype == np.complex64 and a.shape == (500,)
    np.testing.assert_array_equal(a, b)
    np.testing.assert_array_equal(a, c)
    np.testing.assert_array_equal(a, p.render(""))  # identical across calls


def test_length_rule_and_ranged_gaps_follow_the_draws():
    seg = {"type": "tone", "freq": 0.125, "num_samples": 1000, "off_samples": [0, 500],
           "delay_samples": 100, "repeats": 3, "seed": 4}
    p = corvel.Plan(scene(seg))
    assert p.length() == 3 * (1000 + 500 + 100)
    for seed in (None, 1, 77):
        x = p.render("" if seed is None else json.dumps({"seed": seed}))
        s = 4 if seed is None else seed
        offs = [draw_range(s, 0, k, 0, 0x20, 0, 500) for k in range(3)]
        assert x.size == 3 * 1100 + sum(offs)
        assert 3300 <= x.size <= 4800
        # Each instance: 100 silent samples, the tone, its gap of silence.
        pos = 0
        for off in offs:
            assert not x[pos:pos + 100].any()
            assert np.allclose(np.abs(x[pos + 100:pos + 1100]), 1.0, atol=1e-5)
            assert not x[pos + 1100:pos + 1100 + off].any()
            pos += 1100 + off


def test_ranged_delay_and_segment_index_reach_the_draw():
    segs = [TONE, {"type": "tone", "num_samples": 10, "delay_samples": [5, 50], "repeats": 2,
                   "seed": 9}]
    p = corvel.Plan(scene(*segs))
    x = p.render("")
    delays = [draw_range(9, 0, k, 1, 0x40, 5, 50) for k in range(2)]
    assert x.size == 64 + 20 + sum(delays)
    assert not x[64:64 + delays[0]].any() and x[64 + delays[0]] != 0


SUM = scene({"fs": 1e6, "num_samples": 4096, "sum": [
    {"type": "tone", "freq": 1e4, "level": -6, "background": True},
    {"type": "bpsk", "sps": 4, "level": 0},
    {"type": "tone", "freq": -3e4, "level": -10},
    {"type": "noise", "level": -30, "seed": 3}]})


def test_gain_phase_and_enable_overrides_act_per_cache():
    p = corvel.Plan(SUM)
    assert p.n_sources() == 3  # background sum, bpsk, tone
    quiet = '"enable": [false, false, false]'
    noise = p.render("{" + quiet + "}")
    base = p.render("") - noise
    parts = []
    for i in range(3):
        en = [j == i for j in range(3)]
        parts.append(p.render(json.dumps({"enable": en})) - noise)
    np.testing.assert_allclose(sum(parts), base, atol=2e-6)
    # Overrides that change nothing (the background sum has gain 0 dB) give the
    # baseline exactly; a render without per-cache overrides reads the segment's
    # precomputed sum of its caches instead of the caches.
    for same in ('{"enable": [true, 1, true]}', '{"gains": [0, 0, -10]}',
                 '{"phases": [0, 0, 0]}'):
        np.testing.assert_array_equal(p.render(same), p.render(""))
    # Gains replace the cache's level; phases rotate it.
    g = p.render(json.dumps({"gains": [-6, 6, -10], "enable": [False, True, False]})) - noise
    np.testing.assert_allclose(g, parts[1] * 10 ** (6 / 20), rtol=1e-5, atol=1e-6)
    r = p.render(json.dumps({"phases": [0, 0, math.pi / 2], "enable": [False, False, True]})) - noise
    np.testing.assert_allclose(r, parts[2] * 1j, atol=2e-6)


@pytest.mark.parametrize("bad", [
    {"gains": [0, 0]},                       # one element short
    {"gains": [0, 0, 0, 0]},                 # one too many
    {"gains": [0, "loud", 0]},               # not every element a number
    {"phases": [1.0, None, 2.0]},
    {"enable": [False, False]},
    {"gains": 3},
])
def test_overrides_that_do_not_fit_are_ignored(bad):
    p = corvel.Plan(SUM)
    np.testing.assert_array_equal(p.render(json.dumps(bad)), p.render(""))


def test_enable_false_on_one_source_plans():
    # Noise from a noise source: pure noise remains.
    p = corvel.Plan(scene({"num_samples": 1 << 16, "sum": [{"type": "tone"},
                                                          {"type": "noise", "level": -3}]}))
    assert abs(power_db(p.render('{"enable": [false]}')) + 3) < 0.1
    # A single noisy source: signal and noise are both scaled by 0.
    q = corvel.Plan(scene({"type": "bpsk", "snr": 3, "num_samples": 1000}))
    assert not q.render('{"enable": [0]}').any()
    assert q.render('{"enable": [7]}').any()


def test_at_equals_render_with_the_same_overrides():
    p = corvel.Plan(SUM)
    q = corvel.Plan(scene({"type": "qpsk", "snr": 8, "num_samples": 3000, "repeats": 2}))
    for plan in (p, q):
        np.testing.assert_array_equal(plan.at(10.0, 7), plan.render('{"snr": 10, "seed": 7}'))
        np.testing.assert_array_equal(plan.at(-2.5, 2**32 + 5), plan.render('{"snr": -2.5, "seed": 5}'))
        # The seed wraps as an unsigned 64-bit value, then keeps its low 32 bits.
        np.testing.assert_array_equal(plan.at(3.0, -1), plan.at(3.0, 0xFFFFFFFF))


def test_anchor_seed():
    p = corvel.Plan(scene({"type": "bpsk", "snr": 7, "seed": 11, "num_samples": 2000}))
    assert p.anchor_seed() == 11
    np.testing.assert_array_equal(p.at(7.0, p.anchor_seed()), p.render(""))
    s = corvel.Plan(SUM)
    assert s.anchor_seed() == 3
    # Without noise: 0, and at() equals the baseline whatever the SNR and seed ...
    t = corvel.Plan(scene({"type": "pn", "num_samples": 100}, {"type": "tone", "num_samples": 5}))
    assert t.anchor_seed() == 0
    np.testing.assert_array_equal(t.at(-20.0, 5), t.render(""))
    # ... except ranged gaps, which follow the seed.
    g = corvel.Plan(scene({"type": "tone", "num_samples": 10, "off_samples": [0, 1000],
                           "repeats": 4}))
    sizes = {g.at(0.0, s).size for s in range(6)}
    assert len(sizes) > 1


# ---------------------------------------------------------------- calibration

def test_single_bpsk_source_has_the_per_sample_snr_of_its_esno():
    p = corvel.Plan(scene({"type": "bpsk", "snr": 10, "snr_mode": "esno", "sps": 8,
                           "num_samples": 1 << 20}))
    noisy, clean = p.render(""), p.at(200.0, 1)   # an SNR of 100 or more adds no noise
    assert abs(power_db(clean)) < 0.01
    measured = power_db(clean) - power_db(noisy - clean)
    assert abs(measured - (10 - 10 * math.log10(8))) < 0.1
    # An SNR override moves the noise by the same amount.
    assert abs(power_db(clean) - power_db(p.at(4.0, 1) - clean) - (4 - 10 * math.log10(8))) < 0.1


def test_sum_with_a_tone_puts_the_noise_floor_where_the_first_noisy_source_says():
    p = corvel.Plan(scene({"num_samples": 1 << 19, "fs": 1e6, "sum": [
        {"type": "bpsk", "level": -3, "snr": 10, "sps": 8},
        {"type": "tone", "freq": 1e5, "level": 0}]}))
    floor = -3 - (10 - 10 * math.log10(8))
    noise = p.render('{"enable": [false, false]}')
    assert abs(power_db(noise) - floor) < 0.05
    # Under an SNR override the floor moves relative to the bpsk's level.
    noise20 = p.render('{"snr": 20, "enable": [false, false]}')
    assert abs(power_db(noise20) - (-3 - (20 - 10 * math.log10(8)))) < 0.05
    # The signals keep their levels.
    bpsk = p.render('{"enable": [true, false]}') - noise
    assert abs(power_db(bpsk) + 3) < 0.01


# ---------------------------------------------------------------- determinism

def test_changing_only_the_seed_changes_only_the_noise():
    p = corvel.Plan(SUM)
    signals = []
    for seed in (1, 2):
        ov = {"seed": seed}
        noise = p.render(json.dumps({**ov, "enable": [False] * 3}))
        signals.append(p.render(json.dumps(ov)) - noise)
    np.testing.assert_allclose(signals[0], signals[1], atol=1e-6)
    assert not np.array_equal(p.render('{"seed": 1}'), p.render('{"seed": 2}'))
    assert p.save() == corvel.Plan(SUM).save()  # the caches never change


def test_renders_from_many_threads_are_identical():
    p = corvel.Plan(SUM)
    want = p.at(5.0, 3)
    got = [None] * 8

    def work(i):
        got[i] = p.at(5.0, 3)

    threads = [threading.Thread(target=work, args=(i,)) for i in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for g in got:
        np.testing.assert_array_equal(g, want)


def test_close_while_eight_threads_render():
    text = scene({"type": "bpsk", "snr": 3, "num_samples": 1 << 17})
    want = corvel.Plan(text).at(3.0, 9)
    for _ in range(5):
        p = corvel.Plan(text)
        outcomes = []
        start = threading.Barrier(9)

        def work():
            start.wait()
            for _ in range(4):
                try:
                    x = p.at(3.0, 9)
                except RuntimeError as e:
                    outcomes.append(str(e))
                else:
                    outcomes.append(bool(np.array_equal(x, want)))

        threads = [threading.Thread(target=work) for _ in range(8)]
        for t in threads:
            t.start()
        start.wait()
        p.close()
        for t in threads:
            t.join()
        assert len(outcomes) == 32
        assert set(outcomes) <= {True, "Plan is closed"}
        with pytest.raises(RuntimeError, match="^Plan is closed$"):
            p.length()


def test_reinitialising_while_a_render_runs_is_refused():
    text = scene({"type": "bpsk", "snr": 3, "num_samples": 1 << 20})
    p = corvel.Plan(text)
    refused = 0
    # A loaded machine may not schedule this thread during every render; a few tries
    # make seeing one running practically certain.
    for _ in range(50):
        t = threading.Thread(target=lambda: p.at(3.0, 1))
        t.start()
        while t.is_alive():
            try:
                p.__init__(text)
            except RuntimeError as e:
                assert str(e) == "object is busy: another call on it has not finished"
                refused += 1
                break
        t.join()
        if refused:
            break
    assert refused
    assert p.length() == 1 << 20  # the plan the render used is still the live one


# ---------------------------------------------------------------- plan blobs and files

BLOB_SCENE = scene({"type": "bits", "pattern": "1100", "sps": 2, "num_samples": 1000,
                    "snr": 9, "repeats": 2, "off_samples": [0, 40]}, TONE)


def overrides_cases(n):
    return ["", '{"seed": 5}', '{"snr": 0}', json.dumps({"gains": [-3] * n, "seed": 8})]


def assert_same_renders(a, b):
    assert a.length() == b.length() and a.n_sources() == b.n_sources()
    for ov in overrides_cases(a.n_sources()):
        np.testing.assert_array_equal(a.render(ov), b.render(ov))


def test_blob_size_rule():
    # A 100-byte scene text with one segment of 1000 samples and two caches.
    body = scene({"num_samples": 1000, "sum": [{"type": "tone"}, {"type": "pn"}]})
    text = body[:-1] + " " * (100 - len(body)) + "}"
    assert len(text) == 100
    p = corvel.Plan(text)
    blob = p.save()
    assert len(blob) == 100 + 32 + 2 * (8 + 8000) == 16148
    assert blob[:4] == b"PLN0" and blob[4:8] == b"\x01\x00\x01\x00"
    assert struct.unpack_from("<QQ", blob, 8) == (0xF665299F2F5F7948, 100)
    assert blob[24:124] == text.encode()
    assert struct.unpack_from("<QQ", blob, 124) == (2, 1000)


def test_restore_rules():
    p = corvel.Plan(BLOB_SCENE)
    blob = p.save()
    assert_same_renders(corvel.PlanFromBlob(blob), p)
    # Caches are taken from the blob: a marked sample shows up in the render.
    j = len(BLOB_SCENE)
    marked = bytearray(blob)
    struct.pack_into("<f", marked, 24 + j + 16, 1234.0)
    assert corvel.PlanFromBlob(bytes(marked)).render('{"enable": [true, false]}')[0] != \
        p.render('{"enable": [true, false]}')[0]
    # A foreign stamp or a cut cache area: caches synthesised again, same plan.
    for bad in (blob[:8] + bytes([blob[8] ^ 1]) + blob[9:], blob[:-1], blob[:24 + j + 8 + 100],
                blob[:24 + j + 8], blob[:24 + j + 5]):
        if len(bad) >= 24 + j + 8:
            assert_same_renders(corvel.PlanFromBlob(bad), p)
    stale = bytearray(marked)
    stale[8] ^= 0xFF
    assert_same_renders(corvel.PlanFromBlob(bytes(stale)), p)
    # A cut text, a short blob, a damaged header: refused.
    for bad in (blob[:24 + j - 1], blob[:23], b"", b"PLN1" + blob[4:], blob[:4] + b"\x02" + blob[5:],
                blob[:6] + b"\x00" + blob[7:]):
        with pytest.raises(ValueError, match="^PlanFromBlob failed$"):
            corvel.PlanFromBlob(bad)
    for i in range(4):
        bad = bytearray(blob)
        bad[i] ^= 0x20
        with pytest.raises(ValueError, match="^PlanFromBlob failed$"):
            corvel.PlanFromBlob(bytes(bad))
    # The reserved byte is not read.
    assert_same_renders(corvel.PlanFromBlob(blob[:7] + b"\xee" + blob[8:]), p)


def test_cache_entries_of_another_length_are_synthesised():
    a = scene({"type": "tone", "freq": 0.1, "num_samples": 1000})
    b = scene({"type": "tone", "freq": 0.1, "num_samples": 2000})
    assert len(a) == len(b)
    blob = bytearray(corvel.Plan(a).save())
    blob[24:24 + len(b)] = b.encode()  # the text edited, the cache of 1000 samples kept
    assert_same_renders(corvel.PlanFromBlob(bytes(blob)), corvel.Plan(b))


def test_a_text_that_does_not_prepare_fails_the_restore_with_its_reason():
    blob = bytearray(corvel.Plan(scene({"type": "tone", "num_samples": 10})).save())
    text = scene({"type": "tone", "num_samples": 10}).replace("tone", "tune")
    blob[24:24 + len(text)] = text.encode()
    with pytest.raises(ValueError, match="^PlanFromBlob failed$") as e:
        corvel.PlanFromBlob(bytes(blob))
    assert "cannot be parsed" in str(e.value.__cause__)


def test_dump_and_load_round_trip(tmp_path):
    p = corvel.Plan(BLOB_SCENE)
    path = tmp_path / "scene.plan"
    assert p.dump(path) is None
    assert path.read_bytes() == p.save()
    assert_same_renders(corvel.PlanFromFile(path), p)
    assert_same_renders(corvel.PlanFromFile(str(path).encode()), p)
    with pytest.raises(OSError, match=r"^corvel_dump failed \(rc=-1\)$"):
        p.dump(tmp_path / "missing" / "scene.plan")
    with pytest.raises(ValueError, match="^PlanFromFile failed$"):
        corvel.PlanFromFile(tmp_path / "missing.plan")
    (tmp_path / "short.plan").write_bytes(p.save()[:20])
    with pytest.raises(ValueError, match="^PlanFromFile failed$"):
        corvel.PlanFromFile(tmp_path / "short.plan")


def test_plans_travel_as_their_blob():
    p = corvel.Plan(BLOB_SCENE)
    reduced = p.__reduce__()
    assert reduced[1] == ("corvel.Plan", {}, p.save(), "PlanFromBlob")
    for twin in (pickle.loads(pickle.dumps(p)), copy.copy(p), copy.deepcopy(p)):
        assert type(twin) is corvel.Plan and twin is not p
        assert_same_renders(twin, p)


# ---------------------------------------------------------------- the Python surface

def test_closed_plan_and_argument_order():
    p = corvel.Plan(scene(TONE))
    assert p.length(1, 2) == 64 and p.n_sources("x") == 1
    assert p.close() is None and p.close() is None
    for call in (p.length, p.n_sources, p.anchor_seed, p.save, lambda: p.render(""),
                 lambda: p.at(1.0, 2), lambda: p.dump("/tmp/x")):
        with pytest.raises(RuntimeError, match="^Plan is closed$"):
            call()
    # Arguments are parsed before the closed check.
    with pytest.raises(TypeError):
        p.render(5)
    with pytest.raises(TypeError):
        p.at("loud", 1)
    with pytest.raises(TypeError):
        p.dump(3.5)
    assert repr(p) == "<korvana.wfm.Plan closed>"


def test_with_block_binds_the_plan_and_closes_it():
    made = corvel.Plan(scene(TONE))
    with made as p:
        assert p is made
        assert repr(p) == "korvana.wfm.Plan(length=64, n_sources=1)"
    with pytest.raises(RuntimeError, match="^Plan is closed$"):
        p.render("")


def test_type_name_and_module_surface():
    assert corvel.Plan.__name__ == "Plan" and corvel.Plan.__module__ == "korvana.wfm"
    assert corvel.__doc__ is None
    with pytest.raises(TypeError):
        corvel.Plan()
    with pytest.raises(TypeError):
        corvel.PlanFromBlob("text is not bytes")


class Sneaky:
    """A float whose conversion runs the caller's code first."""

    def __init__(self, value, hook):
        self.value, self.hook = value, hook

    def __float__(self):
        self.hook()
        return float(self.value)


def test_conversion_code_that_closes_or_reinitialises_the_plan():
    p = corvel.Plan(scene(TONE))
    with pytest.raises(RuntimeError, match="^Plan is closed$"):
        p.at(Sneaky(1.0, p.close), 1)
    q = corvel.Plan(scene(TONE))
    x = q.at(Sneaky(1.0, lambda: q.__init__(scene({"type": "tone", "num_samples": 9}))), 1)
    assert x.size == 9
    # A closed plan whose conversion code re-initialises it renders the new plan.
    q.close()
    assert q.at(Sneaky(1.0, lambda: q.__init__(scene(TONE))), 1).size == 64
