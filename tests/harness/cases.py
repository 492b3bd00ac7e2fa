# SPDX-License-Identifier: MIT
"""End-to-end cases by name, and the command line that runs one of them."""

import argparse
import os
import signal
import sys

from .base import SKIP, Failure, Skipped, log
from .session import PIPEWIRE_TOOLS, SOUND_SERVERS, TOOLS, Session, missing_tools

CASES = {}


def case(name):
    """Registers a function taking (session, args) as the case `name`."""
    def register(function):
        if name in CASES:
            raise ValueError(f"two cases named {name}")
        CASES[name] = function
        return function
    return register


def main(argv=None, description="Runs one end-to-end case of the built program."):
    parser = argparse.ArgumentParser(description=description)
    parser.add_argument("--program", required=True, help="the built quaverly")
    parser.add_argument("--screenshot", help="save a picture of the window playing (play_stop)")
    parser.add_argument("--list", action="store_true", help="print the cases' names")
    parser.add_argument("--sound-server", choices=SOUND_SERVERS, default="pulseaudio",
                        help="the sound server of the private desktop")
    parser.add_argument("case", nargs="?", choices=sorted(CASES))
    args = parser.parse_args(argv)
    if args.list:
        print("\n".join(sorted(CASES)))
        return 0
    if not args.case:
        parser.error("name a case")
    args.program = os.path.abspath(args.program)
    missing = missing_tools(TOOLS + (PIPEWIRE_TOOLS if args.sound_server == "pipewire" else ()))
    if missing:
        print(f"FAILED: {', '.join(missing)} missing; bash scripts/install-deps.sh --tests installs them", flush=True)
        return 1
    # A terminated run still stops its servers and unmounts its media.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(128 + signal.SIGTERM))
    session = Session(prefix="quaverly-e2e-", sound_server=args.sound_server)
    try:
        session.start()
        CASES[args.case](session, args)
    except Skipped as reason:
        print(f"SKIPPED: {args.case}: {reason}", flush=True)
        return SKIP
    except Failure as error:
        print(f"FAILED: {args.case}: {error}", flush=True)
        if session.stderr():
            print("program's stderr:\n" + session.stderr(), flush=True)
        return 1
    finally:
        session.close()
    log(f"PASSED: {args.case}")
    print(f"PASSED: {args.case}", flush=True)
    return 0
