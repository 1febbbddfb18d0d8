"""Running out of address space while an FFT engine is made gives MemoryError, never an
abort from inside FFTW (which ends the process when one of its own allocations fails,
at planning and for some lengths at every execution).

Every case runs in a child process under an address-space limit (RLIMIT_AS) a given
headroom above what the child already uses, so that an abort fails the test instead of
ending the test run."""

import subprocess
import sys
import textwrap

import pytest

CHILD = textwrap.dedent(
    """
    import resource, sys
    import numpy as np
    from korvana import spectral

    make, headroom = sys.argv[1], int(sys.argv[2])
    obj_len = int(sys.argv[3])
    # Arrays made before the limit, outputs apart from inputs: the executes below
    # allocate nothing (an output over its input would be read from a private copy).
    x64, y64 = np.ones(obj_len, np.complex128), np.empty(obj_len, np.complex128)
    x32, y32 = np.ones(obj_len, np.complex64), np.empty(obj_len, np.complex64)
    with open("/proc/self/status") as f:
        used = next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmSize:"))
    resource.setrlimit(resource.RLIMIT_AS, (used + headroom, used + headroom))
    try:
        obj = eval(make)
    except MemoryError as e:
        print("MemoryError:", e)
        sys.exit(0)
    if isinstance(obj, spectral.PSD):
        obj.accumulate(x32)
        obj.accumulate(x32)
        assert obj.count == 2
    else:
        # Twice: some of FFTW's algorithms allocate at every execution.
        for _ in range(2):
            obj.execute_cf64(x64, out=y64)
            obj.execute_cf32(x32, out=y32)
        obj.execute_inplace_cf64(x64, out=y64)
        obj.execute_inplace_cf32(x32, out=y32)
    print("done")
    """
)

MB = 1 << 20

# (constructor, transform size, name its MemoryError carries)
ENGINES = [
    pytest.param("spectral.FFT(n=1000003)", 1000003, "fft_create", id="prime"),
    pytest.param("spectral.FFT(n=1000667)", 1000667, "fft_create", id="safe-prime"),
    pytest.param("spectral.FFT(n=2**20)", 2 ** 20, "fft_create", id="pow2"),
    pytest.param("spectral.FFT2D(ny=3, nx=1000003)", 3 * 1000003, "fft2d_create", id="2d-prime-rows"),
    pytest.param("spectral.FFT2D(ny=1000003, nx=2)", 2 * 1000003, "fft2d_create", id="2d-prime-cols"),
    pytest.param("spectral.FFT(n=3 * 2**18)", 3 * 2 ** 18, "fft_create", id="simd-length"),
    pytest.param("spectral.FFT2D(ny=1024, nx=960)", 1024 * 960, "fft2d_create", id="2d-smooth"),
    pytest.param("spectral.PSD(n=2**20)", 2 ** 20, "psd_create", id="psd"),
]


def run_child(make, headroom, size):
    r = subprocess.run([sys.executable, "-c", CHILD, make, str(headroom), str(size)],
                       capture_output=True, text=True, timeout=300)
    assert r.returncode == 0, f"child ended with {r.returncode}: {r.stderr[-500:]}"
    return r.stdout.strip()


@pytest.mark.parametrize("make,size,create", ENGINES)
def test_tight_address_space_gives_memory_error_or_a_working_engine(make, size, create):
    results = [run_child(make, headroom, size) for headroom in (4 * MB, 60 * MB, 150 * MB, 300 * MB)]
    for got in results:
        assert got in ("done", f"MemoryError: {create} returned NULL")
    assert results[0] != "done"  # 4 MB cannot hold the buffers of any of these
    assert run_child(make, 2048 * MB, size) == "done"  # nor is the check too strict


def test_the_reported_ten_million_point_prime_gives_memory_error():
    # Under about 1 GB this length used to abort the process inside FFTW's planner.
    assert run_child("spectral.FFT(n=10000019)", 600 * MB, 1) == "MemoryError: fft_create returned NULL"
