# SPDX-License-Identifier: MIT
"""Quaverly's desktop test harness: the built program on a private desktop,
driven and heard as a user would. Used by the end-to-end tests
(tests/e2e/run_e2e.py), the benchmarks (bench/run.py) and the example
generator (examples/make_examples.py, for the MIDI writer alone).

  Session   a private X server (Xvfb, a display number of its own) and a
            private PulseAudio server with a null sink; start_program()
            runs the program in it and returns its Window; close() stops
            everything it started and runs its cleanups.
  Recorder  session.recorder: what the null sink plays, sample by sample,
            on the monotonic clock; levels per 50 ms (wait_sound,
            wait_silence, wait_chord, expect_silence) and single samples
            (first_sound, segments, rounds).
  Window    the player window: its controls' places from their twips,
            click(), focus(), keys through session.keys(), the buttons'
            states read from screenshots (wait_playing, wait_at_rest).
  midi      Standard MIDI files from (tick, message) lists.
  xlib      a window manager's close request; a window being mapped.

Import it with the tests folder on the path:

    sys.path.insert(0, os.path.join(ROOT, "tests"))
    import harness

Adding an end-to-end case
-------------------------
1. In tests/e2e/, in a module whose name ends in _cases.py (a new one for a
   new area, e.g. tests/e2e/sound_server_cases.py: run_e2e.py imports every
   such module), write a function and register it by name:

       from harness import case, check, PLAY
       from player_cases import LONG_PIECE, start_with

       @case("my_case")
       def my_case(session, args):
           # The program in a folder of pieces, the first one selected.
           window = start_with(session, args, LONG_PIECE)
           window.select_first_piece()
           clicked = time.monotonic()
           window.click(PLAY)
           session.recorder.wait_sound(clicked)

   Both servers are running when it is called; raise Failure (or use
   check()) when the program does wrong, Skipped when the machine cannot
   do what the case needs; whatever it starts with session.spawn() and
   whatever it adds to session.cleanups is undone afterwards.
2. Add its name to the e2e_cases list in tests/e2e/CMakeLists.txt (one name
   a line): it becomes the CTest test e2e_my_case.
3. Run it alone: python3 tests/e2e/run_e2e.py --program build/app/quaverly my_case
   (or ctest -R e2e_my_case in the build folder).
"""

from .base import SKIP, Failure, Skipped, check, log, read_text
from .cases import CASES, case, main
from .image import Image
from .recorder import AUDIBLE, LOUD, QUIET, SOUND_LIMIT, Recorder
from .session import START_LIMIT, Session, missing_tools
from .window import CLIENT_TWIPS, DIR_BOX, DRIVE_BOX, FILE_BOX, PLAY, SCREEN, STATE_LIMIT, STOP, Window
from . import midi, xlib

__all__ = ["SKIP", "Failure", "Skipped", "check", "log", "read_text", "CASES", "case", "main", "Image",
           "AUDIBLE", "LOUD", "QUIET", "SOUND_LIMIT", "Recorder", "START_LIMIT", "Session", "missing_tools",
           "CLIENT_TWIPS", "DIR_BOX", "DRIVE_BOX", "FILE_BOX", "PLAY", "SCREEN", "STATE_LIMIT", "STOP", "Window",
           "midi", "xlib"]
