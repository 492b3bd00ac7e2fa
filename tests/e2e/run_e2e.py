#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""End-to-end tests of the built program, as a user meets it.

Each case starts a private X server (Xvfb) and a private PulseAudio server
with a null sink, starts the program with no argument in a temporary folder
of pieces written here, drives it only through X (mouse clicks at the
controls' places, key presses, a window-manager close request), listens to
the null sink's monitor and reads the buttons' states from screenshots.

Usage: run_e2e.py --program PATH CASE [--screenshot PNG]
Exit status: 0 passed, 1 failed, 77 skipped.
"""

import argparse
import array
import ctypes
import math
import os
import random
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import threading
import time

SKIP = 77

# Layout of the window, in twips from the top-left corner of the client area.
CLIENT_TWIPS = (3735, 2280)
DRIVE_BOX = (0, 0, 1815, 315)
DIR_BOX = (0, 480, 1815, 1155)
FILE_BOX = (1920, 0, 1815, 1620)
PLAY = (0, 1800, 1335, 375)
STOP = (2400, 1800, 1335, 375)

SCREEN = (1280, 1024)

# Sound levels, as RMS of 16-bit samples over 50 ms. The fixtures play a
# loud organ chord; silence on a null sink is exact zero.
LOUD = 300.0
QUIET = 30.0

# Time limits. They are far above what a quiet machine needs: a case fails
# on what the program does, not on a busy machine.
START_LIMIT = 30.0      # program start to window shown
SOUND_LIMIT = 10.0      # Play to the first sound
SILENCE_LIMIT = 3.0     # Stop to silence
REST_LIMIT = 3.0        # silence at the end to the window at rest
EXIT_LIMIT = 3.0        # Ctrl+Q or close to the process gone
STATE_LIMIT = 5.0       # a click to the buttons showing it


class Failure(Exception):
    pass


class Skipped(Exception):
    pass


def log(message):
    print(f"[{time.strftime('%H:%M:%S')}] {message}", flush=True)


def check(condition, message):
    if not condition:
        raise Failure(message)


# ---------------------------------------------------------------- fixtures

DIVISION = 480          # ticks per quarter note
TEMPO = 500000          # microseconds per quarter note: 120 per minute


def var_len(value):
    out = [value & 0x7F]
    value >>= 7
    while value:
        out.insert(0, (value & 0x7F) | 0x80)
        value >>= 7
    return bytes(out)


def piece(rest, hold, chord=(60, 64, 67, 72)):
    """A format 0 file: `rest` seconds of nothing, then a loud organ chord
    held for `hold` seconds (no chord when hold is 0), then the end."""
    ticks = lambda seconds: int(round(seconds * 1e6 / TEMPO * DIVISION))
    events = [(0, b"\xff\x51\x03" + TEMPO.to_bytes(3, "big")),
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
    data, now = b"", 0
    for tick, message in events:
        data += var_len(tick - now) + message
        now = tick
    data += var_len(0) + b"\xff\x2f\x00"
    return (b"MThd" + struct.pack(">IHHH", 6, 0, 1, DIVISION)
            + b"MTrk" + struct.pack(">I", len(data)) + data)


def write_pieces(folder, target):
    """The piece under test sorts first; a silent one follows, so that a
    wrong selection gives silence instead of a false pass."""
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "a piece.mid"), "wb") as out:
        out.write(target)
    with open(os.path.join(folder, "z silent.mid"), "wb") as out:
        out.write(piece(rest=60, hold=0))


LONG_PIECE = piece(rest=0, hold=60)
# A lead-in rest makes a clear gap between two runs of the piece.
SHORT_REST, SHORT_HOLD = 1.0, 2.0
SHORT_PIECE = piece(rest=SHORT_REST, hold=SHORT_HOLD)


# ---------------------------------------------------------------- processes

class Session:
    """The servers and the program of one case, all stopped at the end."""

    def __init__(self, program):
        self.program = program
        self.tmp = tempfile.mkdtemp(prefix="quaverly-e2e-")
        self.procs = []
        self.display = None
        self.pulse = None
        self.app = None
        self.recorder = None
        self.cleanups = []

    # -- servers

    def start_x(self):
        # A display number of our own, high and at random: servers started
        # with -displayfd probe the low numbers from 0 and, at the moment one
        # of them is shutting down, can take a number and then fail on its
        # lock. An explicit number is locked before anything else happens.
        for _ in range(20):
            number = random.randint(100, 30000)
            if os.path.exists(f"/tmp/.X{number}-lock") or os.path.exists(f"/tmp/.X11-unix/X{number}"):
                continue
            read_end, write_end = os.pipe()
            proc = self.spawn(["Xvfb", f":{number}", "-displayfd", str(write_end), "-nolisten", "tcp",
                               "-screen", "0", f"{SCREEN[0]}x{SCREEN[1]}x24", "-dpi", "96"],
                              pass_fds=[write_end], stdout=subprocess.DEVNULL,
                              stderr=open(os.path.join(self.tmp, "xvfb.log"), "wb"))
            os.close(write_end)
            ready = b""
            while not ready.endswith(b"\n"):
                chunk = os.read(read_end, 16)  # the server writes its number once it listens
                if not chunk:
                    break
                ready += chunk
            os.close(read_end)
            self.display = f":{number}"
            if ready.strip() == str(number).encode() and proc.poll() is None and \
                    self.xdotool("getdisplaygeometry", check_status=False):
                self.xvfb = proc
                log(f"X server on {self.display}")
                return
            proc.kill()
            proc.wait()
        raise Failure("Xvfb did not start: " + read_text(os.path.join(self.tmp, "xvfb.log")))

    def start_pulse(self):
        folder = os.path.join(self.tmp, "pulse")
        os.makedirs(folder, mode=0o700)
        socket = os.path.join(folder, "native")
        env = dict(os.environ, HOME=folder, XDG_RUNTIME_DIR=folder)
        env.pop("DISPLAY", None)
        self.spawn(["pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1",
                    "--system=false", "--disallow-exit", "--use-pid-file=no",
                    "--disable-shm=yes", "--log-target=stderr",
                    f"--load=module-native-protocol-unix socket={socket} auth-anonymous=1",
                    "--load=module-null-sink sink_name=e2e"],
                   env=env, stdout=subprocess.DEVNULL,
                   stderr=open(os.path.join(self.tmp, "pulse.log"), "wb"))
        self.pulse = "unix:" + socket
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            if subprocess.run(["pactl", "--server", self.pulse, "info"], env=env,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0:
                log(f"PulseAudio on {socket}")
                self.recorder = Recorder(self, env)
                return
            time.sleep(0.2)
        raise Failure("PulseAudio did not start: " + read_text(os.path.join(self.tmp, "pulse.log")))

    def spawn(self, argv, **kwargs):
        proc = subprocess.Popen(argv, start_new_session=True, **kwargs)
        self.procs.append(proc)
        return proc

    # -- the program

    def start_program(self, folder):
        home = os.path.join(self.tmp, "home")
        runtime = os.path.join(self.tmp, "runtime")
        os.makedirs(home, exist_ok=True)
        os.makedirs(runtime, mode=0o700, exist_ok=True)
        env = {key: value for key, value in os.environ.items()
               if not key.startswith(("QT_", "WAYLAND_", "PULSE_", "XDG_"))}
        env.update(DISPLAY=self.display, PULSE_SERVER=self.pulse, HOME=home,
                   XDG_RUNTIME_DIR=runtime)
        self.stderr_path = os.path.join(self.tmp, "program.stderr")
        self.started = time.monotonic()
        self.app = self.spawn([self.program], cwd=folder, env=env,
                              stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                              stderr=open(self.stderr_path, "wb"))
        self.window = Window(self, self.find_window("^Quaverly$", START_LIMIT))
        log(f"window {self.window.id} shown after {time.monotonic() - self.started:.2f} s")
        return self.window

    def find_window(self, title, limit):
        deadline = time.monotonic() + limit
        while time.monotonic() < deadline:
            if self.app is not None and self.app.poll() is not None:
                raise Failure(f"the program ended (status {self.app.returncode}) before "
                              f"showing {title!r}: {self.stderr()}; X server "
                              f"{'running' if self.xvfb.poll() is None else 'gone'}, its log: "
                              + read_text(os.path.join(self.tmp, "xvfb.log")).strip())
            found = self.xdotool("search", "--onlyvisible", "--name", title, check_status=False)
            if found:
                return int(found.split()[0])
            time.sleep(0.2)
        raise Failure(f"no window titled {title!r} within {limit} s")

    def stderr(self):
        return read_text(self.stderr_path).strip()

    def wait_exit(self, limit):
        try:
            return self.app.wait(timeout=limit)
        except subprocess.TimeoutExpired:
            raise Failure(f"the program was still running {limit} s later")

    # -- X input

    def xdotool(self, *args, check_status=True):
        result = subprocess.run(["xdotool", *args], env=dict(os.environ, DISPLAY=self.display),
                                capture_output=True, text=True, timeout=30)
        if check_status and result.returncode != 0:
            raise Failure(f"xdotool {' '.join(args)}: {result.stderr.strip()}")
        return result.stdout.strip()

    def keys(self, *names):
        for name in names:
            self.xdotool("key", "--clearmodifiers", name)
            time.sleep(0.15)

    def type_text(self, text):
        self.xdotool("type", "--delay", "40", text)

    def close_request(self, window):
        """What a window manager does when the user clicks the close button:
        a WM_DELETE_WINDOW message of the WM_PROTOCOLS kind."""
        send_delete_window(self.display, window)

    def screenshot(self):
        data = subprocess.run(["import", "-display", self.display, "-window", "root", "-depth", "8", "ppm:-"],
                              capture_output=True, timeout=30, check=True).stdout
        return Image(data)

    def settled_screenshot(self, limit=STATE_LIMIT):
        """A screenshot once the screen has stopped changing (a closing popup,
        a window becoming active again)."""
        deadline = time.monotonic() + limit
        last = self.screenshot()
        while True:
            time.sleep(0.3)
            shot = self.screenshot()
            if shot.pixels == last.pixels or time.monotonic() > deadline:
                return shot
            last = shot

    # -- the end

    def close(self):
        if self.recorder:
            self.recorder.stop()
        for proc in reversed(self.procs):
            if proc.poll() is None:
                try:
                    os.killpg(proc.pid, signal.SIGTERM)
                except ProcessLookupError:
                    pass
        for proc in reversed(self.procs):
            try:
                proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                try:
                    os.killpg(proc.pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
                proc.wait()
        for cleanup in reversed(self.cleanups):
            try:
                cleanup()
            except Exception as error:  # keep cleaning up
                log(f"cleanup: {error}")
        shutil.rmtree(self.tmp, ignore_errors=True)


def read_text(path):
    try:
        with open(path, "rb") as source:
            return source.read().decode(errors="replace")
    except OSError:
        return ""


def send_delete_window(display_name, window):
    xlib = ctypes.CDLL("libX11.so.6")
    xlib.XOpenDisplay.restype = ctypes.c_void_p
    xlib.XOpenDisplay.argtypes = [ctypes.c_char_p]
    xlib.XInternAtom.restype = ctypes.c_ulong
    xlib.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    xlib.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long,
                                ctypes.c_void_p]
    xlib.XFlush.argtypes = [ctypes.c_void_p]
    xlib.XCloseDisplay.argtypes = [ctypes.c_void_p]

    class ClientMessage(ctypes.Structure):
        _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong),
                    ("send_event", ctypes.c_int), ("display", ctypes.c_void_p),
                    ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                    ("format", ctypes.c_int), ("data", ctypes.c_long * 5)]

    class Event(ctypes.Union):  # XEvent: 24 longs
        _fields_ = [("message", ClientMessage), ("pad", ctypes.c_long * 24)]

    display = xlib.XOpenDisplay(display_name.encode())
    check(display, f"cannot open display {display_name}")
    try:
        event = Event()
        event.message.type = 33  # ClientMessage
        event.message.send_event = 1
        event.message.display = display
        event.message.window = window
        event.message.message_type = xlib.XInternAtom(display, b"WM_PROTOCOLS", 0)
        event.message.format = 32
        event.message.data[0] = xlib.XInternAtom(display, b"WM_DELETE_WINDOW", 0)
        event.message.data[1] = 0  # CurrentTime
        check(xlib.XSendEvent(display, window, 0, 0, ctypes.byref(event)) != 0,
              "XSendEvent failed")
        xlib.XFlush(display)
    finally:
        xlib.XCloseDisplay(display)


# ---------------------------------------------------------------- sound

class Recorder:
    """Records the null sink's monitor and keeps the RMS of every 50 ms."""

    RATE = 16000
    BLOCK = RATE // 20

    def __init__(self, session, env):
        self.levels = []  # (arrival time, rms)
        self.lock = threading.Lock()
        self.proc = session.spawn(["parec", "--server", session.pulse, "--device=e2e.monitor",
                                   "--raw", "--format=s16le", f"--rate={self.RATE}",
                                   "--channels=1", "--latency-msec=20"],
                                  env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.thread = threading.Thread(target=self.read, daemon=True)
        self.thread.start()
        self.wait_level(time.monotonic(), 10, lambda rms: True, "recording from the null sink")

    def read(self):
        size = self.BLOCK * 2
        while True:
            data = b""
            while len(data) < size:
                chunk = self.proc.stdout.read(size - len(data))
                if not chunk:
                    return
                data += chunk
            samples = array.array("h", data)
            rms = math.sqrt(sum(s * s for s in samples) / len(samples))
            with self.lock:
                self.levels.append((time.monotonic(), rms))

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()

    def since(self, start):
        with self.lock:
            return [(t, rms) for t, rms in self.levels if t >= start]

    def wait_level(self, start, limit, test, what):
        """Time of the first block after start whose level passes test."""
        deadline = start + limit
        while True:
            for t, rms in self.since(start):
                if test(rms):
                    return t
            if time.monotonic() > deadline:
                raise Failure(f"no {what} within {limit} s")
            time.sleep(0.05)

    def wait_sound(self, start, limit=SOUND_LIMIT):
        return self.wait_level(start, limit, lambda rms: rms > LOUD, "sound")

    def wait_stretch(self, start, limit, hold, test, what):
        """Time from which every block passes test for `hold` seconds; the
        stretch must begin within `limit` seconds of start."""
        deadline = start + limit + hold
        while True:
            begun = None
            for t, rms in self.since(start):
                if not test(rms):
                    begun = None
                elif begun is None:
                    begun = t
                elif t - begun >= hold and begun <= start + limit:
                    return begun
            if time.monotonic() > deadline:
                raise Failure(f"no {what} within {limit} s; {self.timeline(start)}")
            time.sleep(0.05)

    def wait_silence(self, start, limit, hold=0.5):
        """Time from which the sink stays quiet for `hold` seconds."""
        return self.wait_stretch(start, limit, hold, lambda rms: rms < QUIET, "silence")

    def wait_chord(self, start, limit, hold=0.5):
        """Time from which the sink stays loud for `hold` seconds: a chord
        sounding, not the tail of one nor sound resuming after a dropout."""
        return self.wait_stretch(start, limit, hold, lambda rms: rms > LOUD, "held chord")

    def timeline(self, start):
        """The loudest level of every quarter second from start, for a report."""
        quarters = {}
        for t, rms in self.since(start):
            slot = int((t - start) * 4)
            quarters[slot] = max(quarters.get(slot, 0), rms)
        return "RMS per 0.25 s: " + " ".join(f"{quarters.get(i, 0):.0f}" for i in range(max(quarters, default=0) + 1))

    def expect_silence(self, start, seconds, what):
        """The sink stays quiet from start for the given time."""
        time.sleep(max(0.0, start + seconds - time.monotonic()) + 0.1)
        loud = [t - start for t, rms in self.since(start) if t <= start + seconds and rms >= LOUD]
        if loud:
            raise Failure(f"{what}: sound {loud[0]:.2f} s after it should have been silent; "
                          + self.timeline(start))


# ---------------------------------------------------------------- pictures

class Image:
    """A binary PPM screenshot."""

    def __init__(self, data):
        fields, position = [], 0
        while len(fields) < 4:
            while data[position:position + 1].isspace():
                position += 1
            if data[position:position + 1] == b"#":
                position = data.index(b"\n", position)
                continue
            end = position
            while not data[end:end + 1].isspace():
                end += 1
            fields.append(data[position:end])
            position = end
        check(fields[0] == b"P6" and fields[3] == b"255", "unexpected screenshot format")
        self.width, self.height = int(fields[1]), int(fields[2])
        self.pixels = data[position + 1:]

    def save(self, path):
        with open(path, "wb") as out:
            out.write(b"P6\n%d %d\n255\n" % (self.width, self.height) + self.pixels)

    def luminances(self, box):
        x, y, w, h = box
        values = []
        for row in range(max(0, y), min(self.height, y + h)):
            start = (row * self.width + max(0, x)) * 3
            line = self.pixels[start:start + 3 * (min(self.width, x + w) - max(0, x))]
            values += [(299 * line[i] + 587 * line[i + 1] + 114 * line[i + 2]) // 1000
                       for i in range(0, len(line), 3)]
        return values

    def region(self, box):
        x, y, w, h = box
        return b"".join(self.pixels[(row * self.width + x) * 3:(row * self.width + x + w) * 3]
                        for row in range(y, y + h))


class Window:
    """The player window on the X server: where its controls are, and what
    its buttons show."""

    def __init__(self, session, window_id):
        self.session = session
        self.id = window_id
        self.refresh()

    def refresh(self):
        shell = self.session.xdotool("getwindowgeometry", "--shell", str(self.id))
        values = dict(line.split("=", 1) for line in shell.splitlines() if "=" in line)
        self.x, self.y = int(values["X"]), int(values["Y"])
        self.width, self.height = int(values["WIDTH"]), int(values["HEIGHT"])
        # The client area is 3735 twips wide; the menu bar sits above it.
        self.scale = self.width / CLIENT_TWIPS[0]
        self.client_top = self.height - round(CLIENT_TWIPS[1] * self.scale)

    def box(self, twips, inset=0.0):
        """Screen rectangle of a control given in twips, shrunk by inset
        (a fraction of each side) to stay clear of its frame."""
        left, top, width, height = (v * self.scale for v in twips)
        return (round(self.x + left + width * inset), round(self.y + self.client_top + top + height * inset),
                round(width * (1 - 2 * inset)), round(height * (1 - 2 * inset)))

    def click(self, twips):
        x, y, w, h = self.box(twips)
        self.session.xdotool("mousemove", "--sync", str(x + w // 2), str(y + h // 2), "click", "1")
        # Away from the controls, so no hover highlight colours a screenshot.
        self.session.xdotool("mousemove", str(SCREEN[0] - 1), str(SCREEN[1] - 1))
        time.sleep(0.1)

    def focus(self):
        self.session.xdotool("windowfocus", "--sync", str(self.id))
        time.sleep(0.2)

    def button_enabled(self, twips, image=None):
        """A caption drawn in the text colour is dark; a disabled one is grey."""
        image = image or self.session.screenshot()
        levels = sorted(image.luminances(self.box(twips, inset=0.2)))
        darkest = levels[len(levels) // 100]
        return darkest < 90, darkest

    def buttons(self):
        image = self.session.screenshot()
        return self.button_enabled(PLAY, image), self.button_enabled(STOP, image)

    def wait_buttons(self, play, stop, limit=STATE_LIMIT, what=""):
        deadline = time.monotonic() + limit
        while True:
            (play_now, play_ink), (stop_now, stop_ink) = self.buttons()
            if play_now == play and stop_now == stop:
                return time.monotonic()
            if time.monotonic() > deadline:
                state = lambda on: "enabled" if on else "grey"
                raise Failure(f"{what}: Play {state(play_now)} (ink {play_ink}), Stop "
                              f"{state(stop_now)} (ink {stop_ink}); expected Play {state(play)}, "
                              f"Stop {state(stop)}")
            time.sleep(0.2)

    def wait_at_rest(self, limit=STATE_LIMIT, what="at rest"):
        return self.wait_buttons(True, False, limit, what)

    def wait_playing(self, limit=STATE_LIMIT, what="playing"):
        return self.wait_buttons(False, True, limit, what)

    def select_first_piece(self):
        """From the drive list, Tab to the file list and select its first row."""
        self.focus()
        self.session.keys("Tab", "Tab", "Down", "Up")

    def repeat(self, on):
        """Options > Repeat > Yes or No, with the keyboard."""
        self.focus()
        self.session.keys("alt+o", "Right", *([] if on else ["Down"]), "Return")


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


def case_start(session, args):
    folder = os.path.join(session.tmp, "pieces")
    write_pieces(folder, LONG_PIECE)
    window = session.start_program(folder)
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


def case_play_stop(session, args):
    folder = os.path.join(session.tmp, "pieces")
    write_pieces(folder, LONG_PIECE)
    window = session.start_program(folder)
    window.wait_at_rest(what="at start")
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


def case_play_to_end(session, args):
    folder = os.path.join(session.tmp, "pieces")
    write_pieces(folder, SHORT_PIECE)
    window = session.start_program(folder)
    window.wait_at_rest(what="at start")
    window.select_first_piece()
    sounded = play(session, window)
    rest = window.wait_at_rest(SHORT_HOLD + 2.0 + REST_LIMIT, "after the end of the piece")
    log(f"at rest {rest - sounded:.2f} s after the first sound (the chord lasts {SHORT_HOLD} s)")
    check(rest - sounded > SHORT_HOLD - 0.2, "the window came to rest before the piece's end")
    # Silent once at rest, and repeat is off at start: the piece does not
    # come back (it would after its lead-in rest).
    session.recorder.expect_silence(rest, SHORT_REST + 3.0, "at rest after the end")


def case_repeat(session, args):
    folder = os.path.join(session.tmp, "pieces")
    write_pieces(folder, SHORT_PIECE)
    window = session.start_program(folder)
    window.wait_at_rest(what="at start")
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
        folder = os.path.join(session.tmp, "pieces")
        write_pieces(folder, LONG_PIECE)
        window = session.start_program(folder)
        window.wait_at_rest(what="at start")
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
    time.sleep(0.5)
    session.type_text(name)
    time.sleep(0.3)
    session.keys("Return")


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
    window = session.start_program(folder)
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


CASES = {
    "start": case_start,
    "play_stop": case_play_stop,
    "play_to_end": case_play_to_end,
    "repeat": case_repeat,
    "quit_ctrl_q": quit_case("ctrl+q"),
    "quit_close_button": quit_case("close"),
    "removable_medium": case_removable_medium,
}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--program", required=True)
    parser.add_argument("--screenshot", help="save a picture of the window playing (play_stop)")
    parser.add_argument("case", choices=sorted(CASES))
    args = parser.parse_args()
    for tool in ("Xvfb", "pulseaudio", "pactl", "parec", "xdotool", "import"):
        if not shutil.which(tool):
            print(f"FAILED: {tool} is missing; scripts/install-deps.sh installs it", flush=True)
            return 1
    # A terminated run still stops its servers and unmounts its media.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(128 + signal.SIGTERM))
    session = Session(os.path.abspath(args.program))
    try:
        session.start_x()
        session.start_pulse()
        CASES[args.case](session, args)
    except Skipped as reason:
        print(f"SKIPPED: {args.case}: {reason}", flush=True)
        return SKIP
    except Failure as error:
        print(f"FAILED: {args.case}: {error}", flush=True)
        if session.app is not None and session.stderr():
            print("program's stderr:\n" + session.stderr(), flush=True)
        return 1
    finally:
        session.close()
    print(f"PASSED: {args.case}", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
