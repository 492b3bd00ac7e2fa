#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""End-to-end tests of the built program, as a user meets it.

Each case runs on a private desktop of its own (tests/harness): an X server
(Xvfb) and a sound server with a null sink (PulseAudio, or PipeWire with
--sound-server pipewire). It starts the program in a
temporary folder of pieces written for it, drives it only through X (mouse
clicks at the controls' places, key presses, a window-manager close
request), listens to the null sink's monitor and reads the buttons' states
from screenshots. The cases live in the *_cases.py modules beside this file;
tests/harness/__init__.py says how to add one.

Usage: run_e2e.py --program PATH [--sound-server pipewire] CASE [--screenshot PNG]
Exit status: 0 passed, 1 failed, 77 skipped.
"""

import glob
import importlib
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))
sys.path.insert(0, HERE)

import harness  # noqa: E402

for path in sorted(glob.glob(os.path.join(HERE, "*_cases.py"))):
    importlib.import_module(os.path.basename(path)[:-3])

if __name__ == "__main__":
    sys.exit(harness.main(description=__doc__.splitlines()[0]))
