# SPDX-License-Identifier: MIT
"""The lists over a file system that stalls: a FUSE mount of the tests' own
(tests/browser/stall_fs.py) whose operations wait for as long as a case
says. Each case measures, from outside, the longest time the window does
not answer (a _NET_WM_PING that waits for its reply) while one operation
stalls for good, and checks the state the program ends in."""

import ctypes
import os
import select
import signal
import subprocess
import threading
import time

from harness import DRIVE_BOX, PLAY, SOUND_LIMIT, STOP, Failure, Skipped, case, check, log, xlib
from player_cases import LONG_PIECE, choose_drive, write_pieces

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
STALL_FS = os.path.join(ROOT, "tests", "browser", "stall_fs.py")

BOUND = 0.8        # how long the program waits for a folder or a drive to answer
# What the measure allows above it. A sanitizer build runs several times
# slower, so the window's own work around the wait takes longer there.
MARGIN = 0.2 if not os.environ.get("QUAVERLY_SANITIZER") else 0.6
QUIT_LIMIT = 2.0   # Ctrl+Q to the process gone, a stall going on


class StallFs:
    """A mount of stall_fs.py over a small tree: music/ with two pieces and
    the sub-folders slow (one piece), sub1, sub2 and sub3."""

    def __init__(self, session):
        if not os.access("/dev/fuse", os.R_OK | os.W_OK):
            raise Skipped("no FUSE here: /dev/fuse is missing or not usable")
        if not os.path.exists("/usr/lib/python3/dist-packages/fusepy.py"):
            raise Skipped("no FUSE here: the fusepy module is missing (package python3-fusepy)")
        self.session = session
        backing = os.path.join(session.tmp, "backing")
        for folder in ("music/slow", "music/sub1", "music/sub2", "music/sub3"):
            os.makedirs(os.path.join(backing, folder))
        write_pieces(os.path.join(backing, "music"), LONG_PIECE)
        write_pieces(os.path.join(backing, "music", "slow"), LONG_PIECE)
        self.mount = os.path.join(session.tmp, "stallfs")
        os.makedirs(self.mount)
        self.rules = os.path.join(session.tmp, "stall-rules")
        open(self.rules, "w").close()
        python = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else "python3"
        session.spawn([python, STALL_FS, backing, self.mount, self.rules],
                      stdout=subprocess.DEVNULL, stderr=open(os.path.join(session.tmp, "stallfs.log"), "wb"))
        session.cleanups.append(self.unmount)
        deadline = time.monotonic() + 20
        while not self.mounted():
            if time.monotonic() > deadline:
                raise Failure("the stalling file system did not mount: "
                              + open(os.path.join(session.tmp, "stallfs.log")).read())
            time.sleep(0.1)

    def mounted(self):
        with open("/proc/self/mountinfo") as table:
            return any(f" {self.mount} " in line and "stallfs" in line for line in table)

    def stall(self, operation, path):
        with open(self.rules, "a") as rules:
            rules.write(f"{operation} {path}\n")

    def release(self):
        open(self.rules, "w").close()

    def unmount(self):
        self.release()
        if self.mounted():
            subprocess.run(["fusermount", "-u", "-z", self.mount], capture_output=True)


class MapRequest(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("parent", ctypes.c_ulong), ("window", ctypes.c_ulong)]


class ConfigureRequest(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("parent", ctypes.c_ulong), ("window", ctypes.c_ulong),
                ("x", ctypes.c_int), ("y", ctypes.c_int), ("width", ctypes.c_int), ("height", ctypes.c_int),
                ("border_width", ctypes.c_int), ("above", ctypes.c_ulong), ("detail", ctypes.c_int),
                ("value_mask", ctypes.c_ulong)]


class WindowChanges(ctypes.Structure):
    _fields_ = [("x", ctypes.c_int), ("y", ctypes.c_int), ("width", ctypes.c_int), ("height", ctypes.c_int),
                ("border_width", ctypes.c_int), ("sibling", ctypes.c_ulong), ("stack_mode", ctypes.c_int)]


class Answering:
    """Pings the window every 20 ms from a thread of its own, as a window
    manager checks that a window is alive, and keeps the longest wait for
    an answer: the longest time the window's thread did not answer.

    Qt sends its answer to the root window for the window manager, which
    only a client holding SubstructureRedirect there receives: the probe
    holds it, and so grants the program's requests to map and move its
    windows (the message box) as a window manager would."""

    def __init__(self, display, window):
        self.x = xlib._library()
        self.display_name = display
        self.window = window
        self.longest = 0.0
        self.stopping = False
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        x = self.x

        class ClientMessage(ctypes.Structure):
            _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong),
                        ("send_event", ctypes.c_int), ("display", ctypes.c_void_p),
                        ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                        ("format", ctypes.c_int), ("data", ctypes.c_long * 5)]

        class Event(ctypes.Union):
            _fields_ = [("message", ClientMessage), ("pad", ctypes.c_long * 24)]

        display = x.XOpenDisplay(self.display_name.encode())
        root = x.XDefaultRootWindow(display)
        x.XSelectInput(display, root, (1 << 19) | (1 << 20))  # SubstructureNotify and -Redirect
        x.XMapWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
        x.XConfigureWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_uint, ctypes.c_void_p]
        protocols = x.XInternAtom(display, b"WM_PROTOCOLS", 0)
        ping = x.XInternAtom(display, b"_NET_WM_PING", 0)
        fd = x.XConnectionNumber(display)
        received = Event()
        stamp = 0
        try:
            while not self.stopping:
                stamp += 1
                sent = Event()
                sent.message.type = 33  # ClientMessage
                sent.message.send_event = 1
                sent.message.display = display
                sent.message.window = self.window
                sent.message.message_type = protocols
                sent.message.format = 32
                sent.message.data[0] = ping
                sent.message.data[1] = 0  # CurrentTime: Qt answers no ping with a time of its own
                sent.message.data[2] = self.window
                sent.message.data[3] = stamp
                asked = time.monotonic()
                x.XSendEvent(display, self.window, 0, 0, ctypes.byref(sent))
                x.XFlush(display)
                answered = False
                while not answered:
                    waited = time.monotonic() - asked
                    self.longest = max(self.longest, waited)
                    if waited > 30:
                        return
                    select.select([fd], [], [], 0.01)
                    while x.XPending(display):
                        x.XNextEvent(display, ctypes.byref(received))
                        m = received.message
                        if m.type == 20:  # MapRequest
                            x.XMapWindow(display, ctypes.cast(ctypes.byref(received), ctypes.POINTER(MapRequest)).contents.window)
                            x.XFlush(display)
                        elif m.type == 23:  # ConfigureRequest
                            request = ctypes.cast(ctypes.byref(received), ctypes.POINTER(ConfigureRequest)).contents
                            changes = WindowChanges(request.x, request.y, request.width, request.height,
                                                    request.border_width, request.above, request.detail)
                            x.XConfigureWindow(display, request.window, request.value_mask & 0x7F, ctypes.byref(changes))
                            x.XFlush(display)
                        if m.type == 33 and m.message_type == protocols and m.data[0] == ping and m.data[3] == stamp:
                            answered = True
                self.longest = max(self.longest, time.monotonic() - asked)
                time.sleep(0.02)
        finally:
            x.XCloseDisplay(display)

    def reset(self):
        self.longest = 0.0

    def stop(self):
        self.stopping = True
        self.thread.join(timeout=35)
        return self.longest


def measure(session, window, what, action, settle=1.5):
    """Runs action and returns the longest time the window did not answer
    from then until settle seconds later; checks it against the bound."""
    probe = Answering(session.display, window.id)
    time.sleep(0.5)
    at_rest = probe.longest
    probe.reset()
    action()
    time.sleep(settle)
    longest = probe.stop()
    log(f"{what}: the window answered within {at_rest * 1000:.0f} ms at rest; "
        f"longest without answering {longest * 1000:.0f} ms (bound {BOUND * 1000:.0f} ms)")
    check(longest < BOUND + MARGIN,
          f"{what}: the window did not answer for {longest * 1000:.0f} ms")


def alive(session, what):
    check(session.app.poll() is None, f"{what}: the program ended (status {session.app.returncode})")


def open_folder_row(session, window, downs):
    """Keyboard into the folder list, down to a row, and open it."""
    window.focus()
    session.keys("Tab", *(["Down"] * downs))
    session.xdotool("key", "--clearmodifiers", "Return")


def quit_during_stall(session, limit, what):
    """Ctrl+Q: the program ends with status 0 within limit seconds."""
    asked = time.monotonic()
    session.xdotool("key", "--clearmodifiers", "ctrl+q")
    status = session.wait_exit(limit + 1)
    took = time.monotonic() - asked
    log(f"exited with status {status} {took:.2f} s after Ctrl+Q, {what}")
    check(status == 0, f"exit status {status}")
    check(took < limit, f"Ctrl+Q took {took:.2f} s to end the program")


@case("stall_volume_list")
def case_stall_volume_list(session, args):
    """A volume whose statfs and root stall: the program starts, and opens
    its drive list, without waiting on it; the volume is offered."""
    fs = StallFs(session)
    fs.stall("statfs", "*")
    fs.stall("getattr", "/")
    folder = os.path.join(session.tmp, "pieces")
    write_pieces(folder, LONG_PIECE)
    started = time.monotonic()
    window = session.start_program(args.program, folder)
    log(f"started in {time.monotonic() - started:.2f} s with a volume that never answers")
    window.wait_at_rest(what="at start")
    measure(session, window, "drive list opened", lambda: window.click(DRIVE_BOX))
    session.keys("Escape")
    alive(session, "drive list")


@case("stall_drive_chosen")
def case_stall_drive_chosen(session, args):
    """A drive whose root does not answer: "Drive Error", and the window
    answers all along."""
    fs = StallFs(session)
    folder = os.path.join(session.tmp, "pieces")
    write_pieces(folder, LONG_PIECE)
    window = session.start_program(args.program, folder)
    window.wait_at_rest(what="at start")
    fs.stall("readdir", "/")
    measure(session, window, "drive chosen", lambda: choose_drive(session, window, "stallfs"))
    box = session.find_window("^Drive Error$", 5)
    log(f"Drive Error shown (window {box})")
    session.xdotool("windowfocus", "--sync", str(box))
    session.keys("Return")
    deadline = time.monotonic() + 5
    while session.xdotool("search", "--onlyvisible", "--name", "^Drive Error$", check_status=False):
        check(time.monotonic() < deadline, "the Drive Error box stays after OK")
        time.sleep(0.2)
    measure(session, window, "after the Drive Error box", lambda: None, settle=0.5)
    alive(session, "drive chosen")


@case("stall_folder_opened")
def case_stall_folder_opened(session, args):
    """A folder whose listing does not answer is refused; the window
    answers all along."""
    fs = StallFs(session)
    window = session.start_program(args.program, os.path.join(fs.mount, "music"))
    window.wait_at_rest(what="at start")
    fs.stall("readdir", "/music/slow")
    # The rows: the volume's top, music (open), then slow, sub1, sub2, sub3.
    measure(session, window, "folder opened", lambda: open_folder_row(session, window, 1))
    # Asked again while it still hangs: refused at once.
    measure(session, window, "folder opened again", lambda: session.keys("Return"), settle=0.5)
    alive(session, "folder opened")


@case("stall_subfolder_stat")
def case_stall_subfolder_stat(session, args):
    """One sub-folder whose stat does not answer: its parent opens, the
    window answering all along."""
    fs = StallFs(session)
    window = session.start_program(args.program, fs.mount)
    window.wait_at_rest(what="at start")
    fs.stall("getattr", "/music/sub2")
    # The rows: the volume's top (open), then music.
    measure(session, window, "sub-folder's stat", lambda: open_folder_row(session, window, 1))
    alive(session, "sub-folder's stat")


@case("stall_quit")
def case_stall_quit(session, args):
    """Ctrl+Q while a folder's listing hangs for good: the program ends
    all the same, within two seconds."""
    fs = StallFs(session)
    window = session.start_program(args.program, os.path.join(fs.mount, "music"))
    window.wait_at_rest(what="at start")
    fs.stall("readdir", "/music/slow")
    open_folder_row(session, window, 1)
    quit_during_stall(session, QUIT_LIMIT, "the stall going on")


@case("stall_linked_piece")
def case_stall_linked_piece(session, args):
    """A local folder holding a link to a piece on a share that does not
    answer: selecting the link reads nothing, Play on it holds up no other
    piece, and Ctrl+Q ends the program at once."""
    fs = StallFs(session)
    folder = os.path.join(session.tmp, "pieces")
    os.makedirs(folder)
    os.symlink(os.path.join(fs.mount, "music", "a piece.mid"), os.path.join(folder, "a shared.mid"))
    with open(os.path.join(folder, "b local.mid"), "wb") as local:
        local.write(LONG_PIECE)
    fs.stall("open", "*")
    fs.stall("read", "*")
    window = session.start_program(args.program, folder)
    window.wait_at_rest(what="at start")
    # The link selected and rested on: it would be read ahead, were it local.
    measure(session, window, "link into the share selected", window.select_first_piece)
    # Played: nothing comes of it, and the window answers.
    measure(session, window, "link into the share played", lambda: window.click(PLAY))
    window.click(STOP)
    # The local piece, second in the file list: Stop hands the focus to
    # Play, which the file list comes before.
    window.focus()
    session.keys("shift+Tab", "Down")
    clicked = time.monotonic()
    window.click(PLAY)
    sounded = session.recorder.wait_sound(clicked, SOUND_LIMIT)
    log(f"the local piece sounded {sounded - clicked:.2f} s after Play")
    check(sounded - clicked < 1.0 + MARGIN, f"the local piece sounded {sounded - clicked:.2f} s after Play")
    quit_during_stall(session, 1.0 + MARGIN, "the share still stalled")
# Play to the first sound of a local piece, with reads stuck on a share.
LOCAL_SOUND_LIMIT = 0.5


@case("stall_four_pieces")
def case_stall_four_pieces(session, args):
    """Four pieces of a share tried one after another, each read left stuck
    on it (through links in a local folder, which count on the share): the
    share's pieces are refused at once from then on, and a local piece
    still sounds at once."""
    fs = StallFs(session)
    folder = os.path.join(session.tmp, "pieces")
    os.makedirs(folder)
    shared = ["music/a piece.mid", "music/z silent.mid", "music/slow/a piece.mid", "music/slow/z silent.mid"]
    for number, target in enumerate(shared, 1):
        os.symlink(os.path.join(fs.mount, target), os.path.join(folder, f"{number} shared.mid"))
    with open(os.path.join(folder, "z local.mid"), "wb") as local:
        local.write(LONG_PIECE)
    fs.stall("open", "*")
    window = session.start_program(args.program, folder)
    window.wait_at_rest(what="at start")
    window.select_first_piece()
    for _ in shared:
        window.click(PLAY)
        time.sleep(0.5)
        window.click(STOP)
        # Stop hands the focus to Play, which the file list comes before.
        window.focus()
        session.keys("shift+Tab", "Down")
    clicked = time.monotonic()
    window.click(PLAY)
    sounded = session.recorder.wait_sound(clicked, SOUND_LIMIT)
    log(f"with {len(shared)} reads stuck on the share, the local piece sounded {sounded - clicked:.2f} s after Play")
    check(sounded - clicked < LOCAL_SOUND_LIMIT + MARGIN,
          f"the local piece sounded {sounded - clicked:.2f} s after Play")
    readers = [p for p in session_processes(session.app.pid) if os.path.basename(p[1]) == "quaverly-piece-reader"]
    check(len(readers) == len(shared), f"{len(readers)} piece readers stuck, not {len(shared)}")
    quit_during_stall(session, 1.0 + MARGIN, "the share still stalled")


def session_processes(leader):
    """(pid, program, resident kB) of every process in the session that
    leader started, leader included while it runs."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as stat:
                fields = stat.read().rsplit(")", 1)[1].split()
            if int(fields[3]) != leader:  # the session id
                continue
            with open(f"/proc/{entry}/status") as status:
                rss = next((int(line.split()[1]) for line in status if line.startswith("VmRSS:")), 0)
            program = os.readlink(f"/proc/{entry}/exe")
        except (OSError, IndexError, ValueError):
            continue  # gone meanwhile, or a zombie
        found.append((int(entry), program, rss))
    return found


LEFT_BEHIND_KB = 5 * 1024  # what a process may hold once the program is gone
PIECE_READER_KB = 3 * 1024  # what a piece reader stuck on a read may hold
# A sanitizer's run-time makes every process of a sanitized build several
# megabytes larger, the reader included.
if os.environ.get("QUAVERLY_SANITIZER"):
    LEFT_BEHIND_KB *= 4
    PIECE_READER_KB *= 4


def ended_with_a_stall(session, args, end):
    """A folder's listing and a sub-folder's stat hang for good, each
    holding a folder reader, and so does a piece's open, holding a piece
    reader (a FUSE open, once sent, outlasts even SIGKILL); end() ends the
    program. Two seconds later,
    whatever of it remains holds nothing of the program: not its image, not
    more than LEFT_BEHIND_KB (PIECE_READER_KB a piece reader). Once the
    mount answers, nothing remains."""
    fs = StallFs(session)
    window = session.start_program(args.program, os.path.join(fs.mount, "music"))
    window.wait_at_rest(what="at start")
    fs.stall("open", "/music/a piece.mid")
    window.select_first_piece()
    window.click(PLAY)
    time.sleep(4.0)  # refused, its reader left behind
    window.click(STOP)
    fs.stall("readdir", "/music/slow")
    fs.stall("getattr", "/music/sub2")
    # The rows: the volume's top, music (open), then slow, sub1, sub2, sub3.
    open_folder_row(session, window, 1)  # slow does not answer
    time.sleep(1.0)
    session.keys("Up", "Return")  # music, read again: sub2's stat hangs
    time.sleep(2.0)
    player = session.app.pid
    before = session_processes(player)
    for pid, program, rss in before:
        log(f"before: {pid} {os.path.basename(program)} {rss / 1024:.1f} MB")
    readers = [p for p in before if p[0] != player]
    check(readers, "no folder reader hangs on the stalled mount")
    own = next(program for pid, program, rss in before if pid == player)
    end(window)
    time.sleep(2.0)
    after = session_processes(player)
    for pid, program, rss in after:
        log(f"2 s after the end: {pid} {os.path.basename(program)} {rss / 1024:.1f} MB")
    check(session.app.poll() is not None, "the program still runs")
    pieces = [p for p in after if os.path.basename(p[1]) == "quaverly-piece-reader"]
    check(len(pieces) == 1, f"{len(pieces)} piece readers stuck, not the one asked for")
    for pid, program, rss in after:
        check(program != own, f"process {pid} runs the program's own image")
        check(rss <= LEFT_BEHIND_KB, f"process {pid} ({program}) holds {rss / 1024:.1f} MB")
    for pid, program, rss in pieces:
        check(rss <= PIECE_READER_KB, f"piece reader {pid} holds {rss / 1024:.1f} MB")
    fs.release()
    deadline = time.monotonic() + 10
    while session_processes(player):
        check(time.monotonic() < deadline, "readers remain once the mount answers: "
              + ", ".join(f"{pid} {program}" for pid, program, _ in session_processes(player)))
        time.sleep(0.2)
    log("nothing remains once the mount answers")


@case("stall_killed")
def case_stall_killed(session, args):
    """kill -9 while folder readings hang for good."""
    def kill(window):
        os.kill(session.app.pid, signal.SIGKILL)
        session.app.wait()
    ended_with_a_stall(session, args, kill)


@case("stall_quit_memory")
def case_stall_quit_memory(session, args):
    """Ctrl+Q while folder readings hang for good."""
    def quit(window):
        window.focus()
        session.xdotool("key", "--clearmodifiers", "ctrl+q")
        status = session.wait_exit(QUIT_LIMIT + 1)
        check(status == 0, f"exit status {status}")
    ended_with_a_stall(session, args, quit)


WINDOW_THREAD_STALL = 8  # seconds each call of the window thread to the mount would wait
QUIT_AT_ONCE = 1.0


@case("stall_window_thread")
def case_stall_window_thread(session, args):
    """Every call the window thread makes to the mount waits 8 s: the
    window answers all along while folders on it are opened, opened again
    and left, a piece is selected, and Ctrl+Q ends the program within a
    second. The mount sees no call of that thread at all."""
    if os.environ.get("QUAVERLY_SANITIZER"):
        # Seen: AddressSanitizer's leak check at exit looks up
        # "linux-vdso.so.1" in the current folder, on the main thread, which
        # is the mount here; that is the sanitizer's call, not the program's.
        raise Skipped("a sanitizer's own calls at exit run on the window thread")
    fs = StallFs(session)
    seen = fs.rules + ".seen"
    # From its start on; the window thread's id is the process's.
    window = session.start_program(args.program, os.path.join(fs.mount, "music"),
                                   spawned=lambda app: fs.stall("caller", f"{app.pid} {WINDOW_THREAD_STALL}"))
    window.wait_at_rest(what="at start")
    probe = Answering(session.display, window.id)
    # The rows: the volume's top, music (open), then slow, sub1, sub2, sub3.
    open_folder_row(session, window, 1)          # slow
    session.keys("Up", "Return")                 # music, read again
    session.keys("Down", "Down", "Return")       # sub1
    session.keys("Up", "Return")                 # music
    session.keys("Up", "Return")                 # the volume's top
    session.keys("Down", "Return")               # music
    session.keys("Tab", "Down")                  # a piece selected
    time.sleep(1.5)
    longest = probe.stop()
    log(f"the window thread's calls to the mount stalled {WINDOW_THREAD_STALL} s each: the window went "
        f"{longest * 1000:.0f} ms at most without answering (bound {BOUND * 1000:.0f} ms)")
    check(longest < BOUND + MARGIN, f"the window did not answer for {longest * 1000:.0f} ms")
    alive(session, "folders opened")
    quit_during_stall(session, QUIT_AT_ONCE, "the window thread's calls stalled")
    calls = open(seen).read() if os.path.exists(seen) else ""
    check(not calls, "the window thread called the mount:\n" + calls)
