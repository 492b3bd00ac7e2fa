# SPDX-License-Identifier: MIT
"""What every part of the harness shares: its two outcomes besides passing,
and its log."""

import sys
import time

SKIP = 77  # the exit status CTest reads as "skipped" (SKIP_RETURN_CODE)


class Failure(Exception):
    """The program did not do what a case expects of it."""


class Skipped(Exception):
    """This machine cannot do what a case needs (no loop devices, not root...)."""


def log(message):
    print(f"[{time.strftime('%H:%M:%S')}] {message}", file=sys.stderr, flush=True)


def check(condition, message):
    if not condition:
        raise Failure(message)


def read_text(path):
    try:
        with open(path, "rb") as source:
            return source.read().decode(errors="replace")
    except OSError:
        return ""
