# SPDX-License-Identifier: MIT
"""The sound server going away while a piece plays, and coming back."""

import time

from harness import case, check, log
from player_cases import LONG_PIECE, play, start_with

# The server's death to the window seen at rest: the device notices within
# a second (tests/device/test_pulse_output.cpp times that to the
# millisecond), the window at its next tick, and reading the buttons from
# screenshots takes up to half a second more; the rest is room for a
# loaded machine.
NOTICE_LIMIT = 3.0
# A new server to the piece sounding again with repeat on: outputs are
# probed again at most once a second, the window retries every tick, and a
# new stream may take most of a second to start.
COMEBACK_LIMIT = 6.0


@case("sound_server_killed")
def case_sound_server_killed(session, args):
    window = start_with(session, args, LONG_PIECE)
    window.select_first_piece()

    # Repeat off: the window comes to rest, and Play sounds once a server
    # is back.
    play(session, window)
    time.sleep(0.5)
    killed = time.monotonic()
    session.kill_pulse()
    rest = window.wait_at_rest(NOTICE_LIMIT + 2.0, "after the sound server died")
    log(f"at rest {rest - killed:.2f} s after the sound server died")
    check(rest - killed <= NOTICE_LIMIT, f"the window came to rest {rest - killed:.2f} s after the server died")
    session.restart_pulse()
    play(session, window)

    # Repeat on: the window keeps playing while no server answers, and the
    # piece starts again by itself once one does.
    window.repeat(True)
    time.sleep(0.5)
    session.kill_pulse()
    time.sleep(2.0)
    window.wait_playing(what="with repeat on and no sound server")
    back = time.monotonic()
    session.restart_pulse()
    sounded = session.recorder.wait_sound(back, COMEBACK_LIMIT)
    log(f"sounded again {sounded - back:.2f} s after the server came back")
    window.wait_playing(what="repeating after the server came back")

    # Said once, on standard error, and nothing else there (ALSA and JACK
    # are probed too and kept quiet).
    lines = session.stderr().splitlines()
    check(len(lines) == 1 and "sound output" in lines[0], f"standard error: {lines}")
