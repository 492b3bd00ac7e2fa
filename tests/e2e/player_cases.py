# SPDX-License-Identifier: MIT
"""The player's own cases: start, Play and Stop, the end of a piece, Repeat,
Quit, and a removable medium pulled while the drive list is open."""

import os
import subprocess
import time

from harness import (DIR_BOX, DRIVE_BOX, FILE_BOX, PLAY, SOUND_LIMIT, STATE_LIMIT, STOP,
                     CLIENT_TWIPS, SCREEN, Failure, Skipped, case, check, log, midi)

SILENCE_LIMIT = 3.0     # Stop to silence
REST_LIMIT = 3.0        # silence at the end to the window at rest
EXIT_LIMIT = 3.0        # Ctrl+Q or close to the process gone
TEMPO_BPM = 120


# ---------------------------------------------------------------- fixtures

def piece(rest, hold, chord=(60, 64, 67, 72)):
    """A format 0 file: `rest` seconds of nothing, then a loud organ chord
    held for `hold` seconds (no chord when hold is 0), then the end."""
    ticks = lambda seconds: int(round(seconds * TEMPO_BPM / 60 * midi.DIVISION))
    events = midi.tempo(TEMPO_BPM) + [
        (0, bytes([0xC0, 19])),          # church organ: it sustains
        (0, bytes([0xB0, 7, 127])),
        (0, bytes([0xB0, 11, 127]))]
    start, end = ticks(rest), ticks(rest + hold)
    if hold > 0:
        events += [(start, bytes([0x90, key, 127])) for key in chord]
        events += [(end, bytes([0x80, key, 0])) for key in chord]
    else:
        # Nothing sounds, but the piece lasts `rest` seconds all the same.
        events.append((start, bytes([0xB0, 7, 127])))
    return midi.smf([midi.track(events)])


def write_pieces(folder, target):
    """The piece under test sorts first; a silent one follows, so that a
    wrong selection gives silence instead of a false pass."""
    os.makedirs(folder, exist_ok=True)
    midi.write(os.path.join(folder, "a piece.mid"), target)
    midi.write(os.path.join(folder, "z silent.mid"), piece(rest=60, hold=0))


def start_with(session, args, target):
    """The program started in a folder of pieces whose first is target,
    its window at rest."""
    folder = os.path.join(session.tmp, "pieces")
    write_pieces(folder, target)
    window = session.start_program(args.program, folder)
    window.wait_at_rest(what="at start")
    return window


LONG_PIECE = piece(rest=0, hold=60)
# A lead-in rest makes a clear gap between two runs of the piece.
SHORT_REST, SHORT_HOLD = 1.0, 2.0
SHORT_PIECE = piece(rest=SHORT_REST, hold=SHORT_HOLD)


# ---------------------------------------------------------------- cases

def play(session, window):
    """Click Play: the window goes to playing and the piece sounds."""
    clicked = time.monotonic()
    window.click(PLAY)
    sounded = session.recorder.wait_sound(clicked)
    loudest = max(rms for _, rms in session.recorder.since(clicked))
    log(f"sound {sounded - clicked:.2f} s after Play (RMS {loudest:.0f})")
    window.wait_playing(what="after Play")
    return sounded


@case("start")
def case_start(session, args):
    folder = os.path.join(session.tmp, "pieces")
    write_pieces(folder, LONG_PIECE)
    window = session.start_program(args.program, folder)
    name = session.xdotool("getwindowname", str(window.id))
    check(name == "Quaverly", f"caption {name!r}")
    # The X server runs at 96 dots per inch: 15 twips to the pixel.
    check(abs(window.width - CLIENT_TWIPS[0] / 15) <= 1 and 10 <= window.client_top <= 60,
          f"window {window.width}x{window.height}: not a {CLIENT_TWIPS[0] / 15:.0f}x"
          f"{CLIENT_TWIPS[1] / 15:.0f} client area below a menu bar")
    # Centred on the whole screen, from the outer size; no frame without a
    # window manager, so the outer size is the window's own.
    left = SCREEN[0] / 2 - window.width / 2
    top = SCREEN[1] / 2 - window.height / 2
    check(abs(window.x - left) <= 1 and abs(window.y - top) <= 1,
          f"window at {window.x},{window.y}, centred would be {left:.1f},{top:.1f}")
    window.wait_at_rest(what="at start")
    session.recorder.expect_silence(session.started, 1.0, "at start")


@case("play_stop")
def case_play_stop(session, args):
    window = start_with(session, args, LONG_PIECE)
    window.select_first_piece()
    play(session, window)
    time.sleep(1.0)
    if args.screenshot:
        subprocess.run(["import", "-display", session.display, "-window", str(window.id),
                        args.screenshot], check=True, timeout=30)
        log(f"screenshot saved as {args.screenshot}")
    clicked = time.monotonic()
    window.click(STOP)
    quiet = session.recorder.wait_silence(clicked, SILENCE_LIMIT)
    log(f"silent {quiet - clicked:.2f} s after Stop")
    window.wait_at_rest(what="after Stop")
    session.recorder.expect_silence(quiet, 2.0, "after Stop")


@case("play_to_end")
def case_play_to_end(session, args):
    window = start_with(session, args, SHORT_PIECE)
    window.select_first_piece()
    sounded = play(session, window)
    rest = window.wait_at_rest(SHORT_HOLD + 2.0 + REST_LIMIT, "after the end of the piece")
    log(f"at rest {rest - sounded:.2f} s after the first sound (the chord lasts {SHORT_HOLD} s)")
    check(rest - sounded > SHORT_HOLD - 0.2, "the window came to rest before the piece's end")
    # Silent once at rest, and repeat is off at start: the piece does not
    # come back (it would after its lead-in rest).
    session.recorder.expect_silence(rest, SHORT_REST + 3.0, "at rest after the end")


@case("repeat")
def case_repeat(session, args):
    window = start_with(session, args, SHORT_PIECE)
    window.repeat(True)
    window.select_first_piece()
    first = play(session, window)
    # A chord held again after the first one ended is the second run.
    second = session.recorder.wait_chord(first + SHORT_HOLD + SHORT_REST,
                                         2.0 + SHORT_REST + SOUND_LIMIT)
    log(f"sounded again {second - first:.2f} s after the first run began")
    window.wait_playing(what="while repeating")
    # No while the second run plays: it ends the cycle at the piece's end.
    window.repeat(False)
    rest = window.wait_at_rest(SHORT_HOLD + 2.0 + REST_LIMIT, "after the end with repeat off")
    check(rest - second > SHORT_HOLD - 0.2, "Repeat No cut the piece short")
    session.recorder.expect_silence(rest, SHORT_REST + 3.0, "repeat switched off")


def quit_case(how):
    def run(session, args):
        window = start_with(session, args, LONG_PIECE)
        window.select_first_piece()
        play(session, window)
        time.sleep(0.5)
        asked = time.monotonic()
        if how == "ctrl+q":
            window.focus()
            session.xdotool("key", "--clearmodifiers", "ctrl+q")
        else:
            session.close_request(window.id)
        status = session.wait_exit(EXIT_LIMIT)
        log(f"exited with status {status} {time.monotonic() - asked:.2f} s after {how}")
        check(status == 0, f"exit status {status}")
        errors = session.stderr()
        check(not errors, f"printed on stderr: {errors}")
        session.recorder.wait_silence(asked, SILENCE_LIMIT)
    return run


case("quit_ctrl_q")(quit_case("ctrl+q"))
case("quit_close_button")(quit_case("close"))


# ---------------------------------------------------------------- a removable medium

class Medium:
    """A small ext2 image on a loop device, mounted under the test's folder."""

    def __init__(self, session, name, label):
        self.session = session
        self.image = os.path.join(session.tmp, name + ".img")
        self.mount_point = os.path.join(session.tmp, "media", name)
        self.device = None
        self.mounted = False
        with open(self.image, "wb") as out:
            out.truncate(4 << 20)
        run_or_skip(["mkfs.ext2", "-q", "-F", "-L", label, self.image], "making a file system")
        self.device = run_or_skip(["losetup", "--find", "--show", self.image],
                                  "attaching a loop device").strip()
        session.cleanups.append(self.detach)
        os.makedirs(self.mount_point)
        run_or_skip(["mount", "-t", "ext2", self.device, self.mount_point], "mounting a loop device")
        self.mounted = True
        # The drive list names a volume by its label where the system links
        # one to it, else by its device.
        self.name = os.path.basename(self.device)
        by_label = os.path.join("/dev/disk/by-label", label)
        if os.path.exists(by_label) and os.path.realpath(by_label) == os.path.realpath(self.device):
            self.name = label

    def pull(self):
        """The medium goes away: a lazy unmount, and its mount point with it."""
        subprocess.run(["umount", "-l", self.mount_point], check=True)
        self.mounted = False
        os.rmdir(self.mount_point)

    def detach(self):
        if self.mounted:
            subprocess.run(["umount", "-l", self.mount_point])
            self.mounted = False
        if self.device:
            subprocess.run(["losetup", "-d", self.device])


def run_or_skip(argv, what):
    try:
        result = subprocess.run(argv, capture_output=True, text=True, timeout=60)
    except FileNotFoundError:
        raise Skipped(f"{what}: {argv[0]} is not installed")
    if result.returncode != 0:
        raise Skipped(f"{what} failed here ({result.stderr.strip()}); "
                      "this machine cannot mount a medium image")
    return result.stdout


def choose_drive(session, window, name):
    """Open the drive list with the mouse, find the volume by typing its
    name, and choose it with Enter."""
    window.click(DRIVE_BOX)
    # Room for the list to open on a slow build (sanitizers): keys typed
    # before it is up go to the window instead.
    time.sleep(1.5)
    session.type_text(name)
    time.sleep(0.5)
    session.keys("Return")


@case("removable_medium")
def case_removable_medium(session, args):
    if os.geteuid() != 0:
        raise Skipped("mounting a medium image needs root")
    if not os.path.exists("/dev/loop-control") and not os.path.exists("/dev/loop0"):
        raise Skipped("this machine has no loop devices")
    first = Medium(session, "one", "QVONE")
    second = Medium(session, "two", "QVTWO")
    write_pieces(first.mount_point, LONG_PIECE)
    write_pieces(second.mount_point, LONG_PIECE)
    folder = os.path.join(session.tmp, "start")
    os.makedirs(folder)
    window = session.start_program(args.program, folder)
    window.wait_at_rest(what="at start")
    log(f"media {first.name} at {first.mount_point}, {second.name} at {second.mount_point}")

    # Play from the first medium.
    choose_drive(session, window, first.name)
    window.select_first_piece()
    play(session, window)
    clicked = time.monotonic()
    window.click(STOP)
    session.recorder.wait_silence(clicked, SILENCE_LIMIT)
    window.wait_at_rest(what="after Stop")

    # Move to the second medium and keep a picture of the lists there.
    choose_drive(session, window, second.name)
    before = session.settled_screenshot()

    # Open the drive list, pull the first medium while it is open, choose it.
    window.click(DRIVE_BOX)
    time.sleep(0.5)
    first.pull()
    session.type_text(first.name)
    time.sleep(0.3)
    session.keys("Return")
    box = session.find_window("^Drive Error$", STATE_LIMIT)
    log("the Drive Error box is shown")
    session.xdotool("windowfocus", "--sync", str(box))
    time.sleep(0.2)
    session.keys("Return")
    deadline = time.monotonic() + STATE_LIMIT
    while session.xdotool("search", "--onlyvisible", "--name", "^Drive Error$", check_status=False):
        check(time.monotonic() < deadline, "the Drive Error box stayed after OK")
        time.sleep(0.2)

    # The lists are back on the second medium, as before the choice. Without
    # a window manager nothing hands the focus back to the window after the
    # box; give it back, so that the focus frame is drawn as it was before.
    window.focus()
    after = session.settled_screenshot()
    for name, twips in (("drive list", DRIVE_BOX), ("folder list", DIR_BOX), ("file list", FILE_BOX)):
        area = window.box(twips, inset=0.05)
        # Shades may move by a level or two (a gradient drawn for hover or
        # focus); different text or selection changes pixels far more.
        if any(abs(x - y) > 48 for x, y in zip(before.region(area), after.region(area))):
            before.save("e2e-removable_medium-before.ppm")
            after.save("e2e-removable_medium-after.ppm")
            raise Failure(f"the {name} differs from what it showed on the second medium before "
                          f"the choice (screenshots kept in {os.getcwd()})")
    # And the file list matches the folder list: its piece plays.
    window.select_first_piece()
    play(session, window)
    clicked = time.monotonic()
    window.click(STOP)
    session.recorder.wait_silence(clicked, SILENCE_LIMIT)
