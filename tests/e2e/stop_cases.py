# SPDX-License-Identifier: MIT
"""Stop is silence at once, however many commands came before it."""

import time

from harness import PLAY, SCREEN, STOP, check, log, case
from player_cases import LONG_PIECE, play, start_with

CLICK_PAIRS = 40
# The Stop to silence at the sink; levels are read in blocks of 50 ms.
SILENT_AFTER = 0.15
STAYS_SILENT = 5.0


@case("click_burst")
def case_click_burst(session, args):
    window = start_with(session, args, LONG_PIECE)
    window.select_first_piece()
    play(session, window)

    # Stop and Play as fast as X delivers the clicks, ending with Stop:
    # every Play asks the device for Close, Open and Play.
    centre = lambda twips: [str(v) for v in (lambda x, y, w, h: (x + w // 2, y + h // 2))(*window.box(twips))]
    burst = []
    for _ in range(CLICK_PAIRS):
        burst += ["mousemove", *centre(STOP), "click", "1", "mousemove", *centre(PLAY), "click", "1"]
    burst += ["mousemove", *centre(STOP), "click", "1", "mousemove", str(SCREEN[0] - 1), str(SCREEN[1] - 1)]
    began = time.monotonic()
    session.xdotool(*burst)
    stopped = time.monotonic()
    log(f"{2 * CLICK_PAIRS + 1} clicks in {stopped - began:.2f} s")
    window.wait_at_rest(what="after the last Stop")
    session.recorder.expect_silence(stopped + SILENT_AFTER, STAYS_SILENT, "after the last Stop")
    check(not session.stderr(), f"printed on stderr: {session.stderr()}")
