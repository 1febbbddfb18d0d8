"""Shared pieces of the capture tests: the wire types and awkward samples."""

import numpy as np

# name, complex, NumPy component type, integer full scale (None for floats)
SAMPLE_TYPES = [
    ("cf32", True, "f4", None),
    ("cf64", True, "f8", None),
    ("ci32", True, "i4", 2.0**31),
    ("ci16", True, "i2", 2.0**15),
    ("ci8", True, "i1", 2.0**7),
    ("f32", False, "f4", None),
    ("f64", False, "f8", None),
    ("i32", False, "i4", 2.0**31),
    ("i16", False, "i2", 2.0**15),
    ("i8", False, "i1", 2.0**7),
]


def awkward_samples(n=4000, seed=3):
    """Unit-scale samples with the values conversion must get right: exact
    halves of every integer step, full scale, beyond full scale, zeros of both
    signs, NaN and infinities."""
    r = np.random.default_rng(seed)
    parts = [r.uniform(-1.3, 1.3, 2 * n).astype(np.float32)]
    for scale in (2.0**7, 2.0**15, 2.0**31):
        k = r.integers(-int(scale), int(scale), 64)
        parts.append(((k + 0.5) / scale).astype(np.float32))
    parts.append(np.array([1.0, -1.0, 0.0, -0.0, np.nan, np.inf, -np.inf, 0.5, -0.5, 2.0,
                           np.float32(127.5 / 128), np.float32(-128.5 / 128),
                           np.float32(2.5 / 128), np.float32(-2.5 / 128)], np.float32))
    flat = np.concatenate(parts)
    if flat.size % 2:
        flat = np.append(flat, np.float32(0.25))
    return flat.view(np.complex64)
