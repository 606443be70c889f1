"""What every part of the upload benchmark shares: its error, its progress
lines, and the simulator's package on the import path."""

import sys
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
# The simulator's package, metersim, for the modules that import it after
# this one.
sys.path.insert(0, str(REPO / "sim"))

PYTHON = "/usr/bin/python3"
MIB = 1 << 20


class BenchError(Exception):
    pass


def progress(text):
    sys.stderr.write("upload-bench: %s\n" % text)
    sys.stderr.flush()
