import sys
from pathlib import Path

import pytest

# captures.py sits beside these tests.
sys.path.insert(0, str(Path(__file__).parent))


@pytest.fixture
def cap(tmp_path):
    """A fresh capture path in the test's own directory."""
    return lambda name="cap.raw": tmp_path / name
