import subprocess
import sys

import orvane


def test_module_imports_with_an_export_list():
    assert isinstance(orvane.__all__, list)
    assert orvane.__name__ == "orvane"


def test_module_loads_in_a_fresh_interpreter():
    # Multi-phase initialisation: a second interpreter process must load it just the same.
    out = subprocess.run(
        [sys.executable, "-c", "import orvane; print(orvane.__name__)"],
        capture_output=True,
        text=True,
        check=True,
    )
    assert out.stdout.strip() == "orvane"
