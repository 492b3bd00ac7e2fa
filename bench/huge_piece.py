#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""A piece of about a gigabyte played by the real program, by hand.

The program runs on a private desktop (Xvfb and PulseAudio, as in the
end-to-end tests) in a folder holding one "black MIDI" piece of the given
number of notes (178,000,000 make 1.07 GB). The piece is selected and
played; the sink's monitor is listened to for the given time. Printed: Play
to first sound, the 50 ms blocks that fell silent while it played, the
longest time the window did not answer, the program's peak memory against
its peak with a small piece, and Ctrl+Q to the program gone.

Usage: bench/huge_piece.py --program build/quaverly [--notes N] [--seconds S]
"""

import argparse
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests"))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests", "e2e"))

from harness import PLAY, Session, log  # noqa: E402
from harness.recorder import QUIET  # noqa: E402
from browser_cases import Answering  # noqa: E402
from fixtures import black_midi, write  # noqa: E402
from proc_stats import peak_rss_mib  # noqa: E402


def play_for(program, notes, seconds):
    """Plays a piece of `notes` notes for `seconds` and returns its figures."""
    with Session(prefix="quaverly-huge-") as session:
        session.start()
        folder = os.path.join(session.tmp, "pieces")
        os.makedirs(folder)
        path = os.path.join(folder, "a piece.mid")
        write(path, black_midi(notes))
        size = os.path.getsize(path)
        window = session.start_program(program, folder)
        window.wait_at_rest(what="at start")
        pid = session.app.pid
        at_rest = peak_rss_mib(pid)
        probe = Answering(session.display, window.id)
        window.select_first_piece()
        time.sleep(1.0)
        clicked = time.monotonic()
        window.click(PLAY)
        sounded = session.recorder.wait_sound(clicked, limit=300)
        window.wait_playing(what="after Play")
        time.sleep(seconds)
        blocks = session.recorder.since(sounded)
        silent = [t for t, rms in blocks if rms < QUIET]
        peak = peak_rss_mib(pid)
        unanswered = probe.stop()
        quit_at = time.monotonic()
        window.focus()
        session.keys("ctrl+q")
        status = session.wait_exit(30)
        return {"bytes": size, "sound_s": sounded - clicked, "blocks": len(blocks), "silent": len(silent),
                "rest_mib": at_rest, "peak_mib": peak, "unanswered_ms": unanswered * 1000,
                "quit_s": time.monotonic() - quit_at, "status": status}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--program", required=True)
    parser.add_argument("--notes", type=int, default=178_000_000)
    parser.add_argument("--seconds", type=float, default=60.0)
    args = parser.parse_args()
    program = os.path.abspath(args.program)
    small = play_for(program, 100_000, 5.0)
    huge = play_for(program, args.notes, args.seconds)
    for name, f in (("small", small), ("huge", huge)):
        log(f"{name}: {f['bytes'] / 1e6:.1f} MB; first sound {f['sound_s']:.2f} s after Play; "
            f"{f['silent']} of {f['blocks']} blocks of 50 ms silent while playing; peak memory "
            f"{f['peak_mib']:.1f} MiB ({f['rest_mib']:.1f} at start); window unanswered at most "
            f"{f['unanswered_ms']:.0f} ms; Ctrl+Q to gone {f['quit_s']:.2f} s (status {f['status']})")
    limit = small["peak_mib"] + 2 * huge["bytes"] / 2**20
    log(f"peak with the huge piece {huge['peak_mib']:.1f} MiB against a limit of {limit:.1f} "
        f"(the small piece's peak + 2 x the file's size)")


if __name__ == "__main__":
    main()
