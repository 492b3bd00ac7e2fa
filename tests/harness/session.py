# SPDX-License-Identifier: MIT
"""A private desktop for one run: an X server (Xvfb), a sound server
speaking the PulseAudio protocol (PulseAudio itself, or PipeWire with
WirePlumber and pipewire-pulse, as Debian's desktops run it) with a null
sink and a recorder on it, and the programs started in it, all stopped and
cleaned up by close()."""

import os
import random
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import time

from .base import Failure, log, read_text
from .image import Image
from .recorder import Recorder
from .window import SCREEN, STATE_LIMIT, Window
from . import xlib

START_LIMIT = 30.0  # program start to window shown

TOOLS = ("Xvfb", "pulseaudio", "pactl", "parec", "xdotool", "import")
PIPEWIRE_TOOLS = ("pipewire", "wireplumber", "pipewire-pulse", "dbus-daemon")
SOUND_SERVERS = ("pulseaudio", "pipewire")


def missing_tools(tools=TOOLS):
    return [tool for tool in tools if not shutil.which(tool)]


def accepts(path):
    """Whether a server listens on the Unix socket at path."""
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as probe:
        try:
            probe.connect(path)
            return True
        except OSError:
            return False


class Session:
    """Use as a context manager, or call close() at the end:

        with Session() as session:
            session.start()
            window = session.start_program(program, folder)
    """

    SINK = "harness"
    SINK_RATE = 44100

    def __init__(self, prefix="quaverly-", sound_server="pulseaudio"):
        if sound_server not in SOUND_SERVERS:
            raise ValueError(f"no sound server {sound_server!r}")
        self.sound_server = sound_server
        self.server_procs = []  # the sound server's processes
        self.tmp = tempfile.mkdtemp(prefix=prefix)
        self.procs = []
        self.cleanups = []  # called in reverse order by close()
        self.display = None
        self.pulse = None
        self.pulse_env = None
        self.recorder = None
        self.recording = (16000, 1, 20)  # the recorder's rate, channels and latency
        self.xvfb = None
        self.app = None
        self.stderr_path = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def start(self, rate=16000, channels=1, latency_ms=20):
        """Both servers, and a recorder at the given format and latency."""
        self.start_x()
        self.start_pulse(rate, channels, latency_ms)
        self.recording = (rate, channels, latency_ms)
        return self

    # -- servers

    def start_x(self):
        # A display number of our own, high and at random: servers started
        # with -displayfd alone probe the low numbers from 0 and, at the
        # moment one of them is shutting down, can take a number and then
        # fail on its lock. An explicit number is locked before anything
        # else happens; -displayfd then says when the server listens.
        # -noreset: by default the server resets when its last client goes
        # (our readiness probe is one) and refuses connections meanwhile, so
        # a program started at that moment could not open the display.
        log_path = os.path.join(self.tmp, "xvfb.log")
        for _ in range(20):
            number = random.randint(100, 30000)
            if os.path.exists(f"/tmp/.X{number}-lock") or os.path.exists(f"/tmp/.X11-unix/X{number}"):
                continue
            read_end, write_end = os.pipe()
            proc = self.spawn(["Xvfb", f":{number}", "-displayfd", str(write_end), "-noreset", "-nolisten", "tcp",
                               "-screen", "0", f"{SCREEN[0]}x{SCREEN[1]}x24", "-dpi", "96"],
                              pass_fds=[write_end], stdout=subprocess.DEVNULL, stderr=open(log_path, "wb"))
            os.close(write_end)
            ready = b""
            while not ready.endswith(b"\n"):
                chunk = os.read(read_end, 16)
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
        raise Failure("Xvfb did not start: " + read_text(log_path))

    def start_pulse(self, rate=16000, channels=1, latency_ms=20):
        """The sound server, its null sink as the default output, and a
        recorder on the sink."""
        folder = os.path.join(self.tmp, "pulse")
        os.makedirs(folder, mode=0o700, exist_ok=True)
        self.pulse_env = dict(os.environ, HOME=folder, XDG_RUNTIME_DIR=folder)
        self.pulse_env.pop("DISPLAY", None)
        self.pulse_env.pop("DBUS_SESSION_BUS_ADDRESS", None)
        self.pulse_log = os.path.join(self.tmp, "pulse.log")
        log_file = open(self.pulse_log, "ab")
        if self.sound_server == "pipewire":
            # PipeWire, its session manager and its PulseAudio server, which
            # listens at pulse/native in the runtime folder. WirePlumber
            # keeps the default output only with a session bus: one of the
            # server's own, as a desktop session has.
            socket = os.path.join(folder, "pulse", "native")
            bus = self.spawn(["dbus-daemon", "--session", "--nofork", "--print-address=1",
                              f"--address=unix:dir={folder}"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
            self.pulse_env["DBUS_SESSION_BUS_ADDRESS"] = bus.stdout.readline().decode().strip()
            # The clients give up at once when PipeWire is not there yet: on
            # a busy machine it may take a while to listen. A server that
            # died leaves its socket behind, so listening is told by a
            # connection taken, not by the file.
            pipewire_socket = os.path.join(folder, "pipewire-0")
            server = self.spawn(["pipewire"], env=self.pulse_env, stdout=subprocess.DEVNULL, stderr=log_file)
            deadline = time.monotonic() + 20
            while not accepts(pipewire_socket):
                if time.monotonic() > deadline or server.poll() is not None:
                    raise Failure("pipewire did not start: " + read_text(self.pulse_log))
                time.sleep(0.05)
            self.server_procs = [server] + [
                self.spawn([name], env=self.pulse_env, stdout=subprocess.DEVNULL, stderr=log_file)
                for name in ("wireplumber", "pipewire-pulse")]
        else:
            socket = os.path.join(folder, "native")
            self.server_procs = [self.spawn(
                ["pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--system=false",
                 "--disallow-exit", "--use-pid-file=no", "--disable-shm=yes", "--log-target=stderr",
                 f"--load=module-native-protocol-unix socket={socket} auth-anonymous=1",
                 f"--load=module-null-sink sink_name={self.SINK} rate={self.SINK_RATE}"],
                env=self.pulse_env, stdout=subprocess.DEVNULL, stderr=log_file)]
        self.pulse_proc = self.server_procs[-1]
        self.pulse = "unix:" + socket
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            if self.pactl("info", check_status=False) is not None:
                break
            time.sleep(0.1)
        else:
            raise Failure(f"{self.sound_server} did not start: " + read_text(self.pulse_log))
        if self.sound_server == "pipewire":
            self.add_sink(self.SINK)
            deadline = time.monotonic() + 10
            while self.pactl("set-default-sink", self.SINK, check_status=False) is None:
                if time.monotonic() > deadline:
                    raise Failure("no default output could be set: " + read_text(self.pulse_log))
                time.sleep(0.1)
        log(f"{self.sound_server} on {socket}")
        self.recorder = Recorder(self, rate, channels, latency_ms)

    def add_sink(self, name):
        """Another null sink (a second output: headphones, say)."""
        self.pactl("load-module", "module-null-sink", f"sink_name={name}", f"rate={self.SINK_RATE}")
        deadline = time.monotonic() + 10
        while name not in (self.pactl("list", "short", "sinks", check_status=False) or ""):
            if time.monotonic() > deadline:
                raise Failure(f"the sink {name} did not appear")
            time.sleep(0.1)

    def kill_pulse(self):
        """The sound server dies at once, as a crashed one does; the recorder
        ends with it."""
        for proc in self.server_procs:
            proc.kill()
        for proc in self.server_procs:
            proc.wait()
        self.recorder.stop()

    def pause_server(self, seconds):
        """The sound server stops for a while (as under a debugger, or a
        machine too busy to run it) and goes on; the recorder starts anew,
        as its clock of samples has a gap."""
        self.stop_server()
        time.sleep(seconds)
        self.resume_server()

    def stop_server(self):
        """The sound server stops answering (as while it restarts, or
        reconnects a Bluetooth device): it holds its socket and takes
        connections, and answers none of them until resume_server()."""
        for proc in self.server_procs:
            proc.send_signal(signal.SIGSTOP)

    def resume_server(self, new_recorder=True):
        """The stopped server goes on; a new recorder follows it unless
        new_recorder is off (see Recorder.lag())."""
        for proc in self.server_procs:
            proc.send_signal(signal.SIGCONT)
        if new_recorder:
            self.restart_recorder()

    def stop_session_manager(self):
        """PipeWire's session manager gone: new streams are linked to no sink."""
        manager = next(proc for proc in self.server_procs if proc.args[0] == "wireplumber")
        manager.kill()
        manager.wait()
        self.server_procs.remove(manager)

    def restart_recorder(self):
        """A new recorder on the sink: after a suspended sink or a paused
        server, samples no longer follow the clock without a gap."""
        self.recorder.stop()
        self.recorder = Recorder(self, *self.recording)

    def restart_pulse(self):
        """A new sound server on the same socket, and a new recorder."""
        self.start_pulse(*self.recording)

    def pactl(self, *args, check_status=True):
        """pactl against the private server; its output, or None on failure
        when check_status is off."""
        result = subprocess.run(["pactl", "--server", self.pulse, *args], env=self.pulse_env,
                                capture_output=True, text=True, timeout=30)
        if result.returncode != 0:
            if check_status:
                raise Failure(f"pactl {' '.join(args)}: {result.stderr.strip()}")
            return None
        return result.stdout

    def stream_latency_ms(self):
        """Buffer latency of the playing streams, as the server reports it."""
        text = self.pactl("list", "sink-inputs", check_status=False) or ""
        values = [int(v) / 1000 for v in re.findall(r"Buffer Latency: (\d+) usec", text)]
        return values[0] if values else None

    def spawn(self, argv, **kwargs):
        """A process in a session of its own, stopped with its children by close()."""
        proc = subprocess.Popen(argv, start_new_session=True, **kwargs)
        self.procs.append(proc)
        return proc

    # -- programs on the private desktop

    def client_env(self, **extra):
        """The environment of a program on this desktop: its display and
        sound server, a home and runtime folder of its own, none of the
        caller's Qt, Wayland, PulseAudio or XDG settings."""
        home = os.path.join(self.tmp, "home")
        runtime = os.path.join(self.tmp, "runtime")
        os.makedirs(home, exist_ok=True)
        os.makedirs(runtime, mode=0o700, exist_ok=True)
        env = {key: value for key, value in os.environ.items()
               if not key.startswith(("QT_", "WAYLAND_", "PULSE_", "XDG_"))}
        env.update(DISPLAY=self.display, PULSE_SERVER=self.pulse, HOME=home, XDG_RUNTIME_DIR=runtime)
        env.update(extra)
        return env

    def start_program(self, program, folder, args=(), title="^Quaverly$", env=None, spawned=None):
        """Starts the program (with no argument unless given) in folder and waits for its
        window; its standard error goes to a file (stderr()). spawned(process), if given,
        runs as soon as the process exists."""
        self.stderr_path = os.path.join(self.tmp, "program.stderr")
        self.started = time.monotonic()
        self.app = self.spawn([program, *args], cwd=folder, env=env or self.client_env(),
                              stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                              stderr=open(self.stderr_path, "wb"))
        if spawned:
            spawned(self.app)
        self.window = Window(self, self.find_window(title, START_LIMIT))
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
        return read_text(self.stderr_path).strip() if self.stderr_path else ""

    def wait_exit(self, limit):
        try:
            return self.app.wait(timeout=limit)
        except subprocess.TimeoutExpired:
            raise Failure(f"the program was still running {limit} s later")

    # -- X input and pictures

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
        """What a window manager does when the user clicks the close button."""
        xlib.send_delete_window(self.display, window)

    def screenshot(self, window="root"):
        data = subprocess.run(["import", "-display", self.display, "-window", str(window), "-depth", "8",
                               "ppm:-"], capture_output=True, timeout=30, check=True).stdout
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
        self.cleanups = []
        shutil.rmtree(self.tmp, ignore_errors=True)
