#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Quaverly's benchmark suite: every figure beside its baseline, measured in
the same run on the same machine, printed as one table and written to
bench/RESULTS.md. See bench/README.md.

Usage: run.py --build-dir DIR [--smoke] [--results FILE] [--fixtures DIR]
"""

import argparse
import datetime
import json
import os
import platform
import pwd
import re
import shutil
import signal
import statistics
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests"))

from harness import Failure, Recorder, Session, log, midi  # noqa: E402
from harness.xlib import MapWatch  # noqa: E402

SOUNDFONT = "/usr/share/sounds/sf2/FluidR3_GM.sf2"

RATE = 44100
# The player's sound output thread, which wakes once per request of the server.
AUDIO_THREAD = "quaverly-audio"
RECORD_LATENCY_MS = 5
TICK_MS = 100.0
DIVISION = midi.DIVISION


# ---------------------------------------------------------------- fixtures

def smf(tracks):
    return midi.smf(tracks, fmt=1)



def tempo_track(bpm=120):
    return midi.track(midi.tempo(bpm))


def dense_piece(seconds):
    """A full General MIDI arrangement at 120 per minute: fifteen melodic
    channels (pads, strings, brass, bass, arpeggios, lead lines) and a drum
    kit in sixteenth notes, with pan, volume and pitch-bend traffic."""
    beats = int(seconds * 2)
    eighth, sixteenth = DIVISION // 2, DIVISION // 4
    chords = [(48, 52, 55, 59), (45, 48, 52, 55), (41, 45, 48, 52), (43, 47, 50, 53)]
    programs = [0, 48, 61, 33, 25, 19, 52, 88, 11, 65, 56, 46, 42, 71, 73]
    tracks = [tempo_track()]
    channels = [c for c in range(16) if c != 9]
    for index, channel in enumerate(channels):
        program = programs[index]
        events = [(0, bytes([0xC0 | channel, program])),
                  (0, bytes([0xB0 | channel, 7, 100])),
                  (0, bytes([0xB0 | channel, 10, (index * 37) % 128])),
                  (0, bytes([0xB0 | channel, 91, 40]))]
        for beat in range(beats):
            chord = chords[(beat // 8) % len(chords)]
            start = beat * DIVISION
            if index in (1, 5, 6, 7):  # sustained chords, a bar long
                if beat % 4 == 0:
                    for key in chord:
                        k = key + 12 * (index % 2)
                        events += [(start, bytes([0x90 | channel, k, 70])),
                                   (start + 4 * DIVISION - 10, bytes([0x80 | channel, k, 0]))]
            elif index == 3:  # bass in eighths
                for step in range(2):
                    k = chord[0] - 12
                    t = start + step * eighth
                    events += [(t, bytes([0x90 | channel, k, 100])), (t + eighth - 10, bytes([0x80 | channel, k, 0]))]
            elif index in (0, 4, 8, 11):  # arpeggios in sixteenths
                for step in range(4):
                    k = chord[(step + index) % 4] + 12 + 12 * (index % 2)
                    t = start + step * sixteenth
                    events += [(t, bytes([0x90 | channel, k, 90])), (t + sixteenth * 2, bytes([0x80 | channel, k, 0]))]
            else:  # lead lines in eighths, with a little bend
                for step in range(2):
                    k = chord[(beat + step + index) % 4] + 24
                    t = start + step * eighth
                    events += [(t, bytes([0x90 | channel, k, 85])), (t + eighth, bytes([0x80 | channel, k, 0]))]
                    bend = 0x2000 + (600 if step else -600)
                    events.append((t + 60, bytes([0xE0 | channel, bend & 0x7F, bend >> 7])))
        tracks.append(midi.track(events))
    drums = [(0, bytes([0xB9, 7, 110]))]
    for beat in range(beats):
        for step in range(4):
            t = beat * DIVISION + step * sixteenth
            hits = [42]
            if step == 0:
                hits.append(36 if beat % 2 == 0 else 38)
            if beat % 8 == 0 and step == 0:
                hits.append(49)
            for key in hits:
                drums += [(t, bytes([0x99, key, 100])), (t + 30, bytes([0x89, key, 0]))]
    tracks.append(midi.track(drums))
    return smf(tracks)


def chord_piece(hold):
    """A piano chord held for `hold` seconds from the very start, then the end."""
    ticks = int(hold * 2 * DIVISION)
    keys = (60, 64, 67)
    events = [(0, b"\xc0\x00"), (0, b"\xb0\x07\x7f")]
    events += [(0, bytes([0x90, k, 110])) for k in keys]
    events += [(ticks, bytes([0x80, k, 0])) for k in keys]
    return smf([tempo_track(), midi.track(events)])


def big_piece(size):
    """About `size` bytes of MIDI: sixteen tracks of dense notes in running
    status, as the largest files people collect are."""
    tracks = [tempo_track()]
    per_track = size // 16
    for channel in range(16):
        # One bar of sixty-four notes, each on at once and off 60 ticks
        # later (note-on with velocity 0), all under one running status.
        bar = bytearray()
        for step in range(64):
            key = 36 + (step * 7 + channel) % 60
            bar += bytes([0, key, 80, 60, key, 0])
        body = bytearray([0, 0x90 | channel, 36, 80, 60, 36, 0])
        body += bar * max(1, per_track // len(bar))
        body += b"\x00\xff\x2f\x00"
        tracks.append(midi.chunk(b"MTrk", body))
    return smf(tracks)


def black_midi(notes, tracks=16):
    """`notes` notes, as the "black MIDI" genre writes them: sixteen tracks,
    each striking a note on every tick and releasing it on the next
    (note-on with velocity 0), all under one running status: six bytes a
    note, about 15,000 notes a second."""
    per_track = max(1, notes // tracks)
    out = [tempo_track()]
    for channel in range(tracks):
        # A bar of 128 notes climbing and falling, repeated.
        bar = bytearray()
        for step in range(128):
            key = 24 + (step * 5 + channel * 3) % 84
            bar += bytes([0, key, 90, 1, key, 0])
        whole, rest = divmod(per_track - 1, 128)
        body = bytearray([0, 0x90 | (channel % 16), 24, 90, 1, 24, 0])
        body += bar * whole + bar[:rest * 6]
        body += b"\x00\xff\x2f\x00"
        out.append(midi.chunk(b"MTrk", body))
    return smf(out)


def run_measured(argv, env=None, first_byte=False):
    """Runs a command to its end (or, with first_byte, until it writes its
    first byte, then ends it): wall seconds, CPU seconds and peak resident
    memory (KiB) of the process."""
    started = time.monotonic()
    proc = subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE if first_byte else subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    if first_byte:
        proc.stdout.read(1)
        took = time.monotonic() - started
        proc.kill()
    _, _, usage = os.wait4(proc.pid, 0)
    proc.returncode = 0
    if not first_byte:
        took = time.monotonic() - started
    return took, usage.ru_utime + usage.ru_stime, usage.ru_maxrss


def make_folder(path, count):
    """count MIDI files (mixed case and number widths) and a tenth as many
    other files, unless a complete one is already there."""
    stamp = os.path.join(path, f".complete-{count}")
    if os.path.exists(stamp):
        return
    shutil.rmtree(path, ignore_errors=True)
    os.makedirs(path)
    for i in range(count):
        name = ("Track " if i % 3 == 0 else "track") + str(i) + (".MID" if i % 7 == 0 else ".mid")
        with open(os.path.join(path, name), "wb") as out:
            out.write(b"x")
    for i in range(count // 10):
        with open(os.path.join(path, f"notes{i}.txt"), "wb") as out:
            out.write(b"x")
    open(stamp, "wb").close()


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    midi.write(path, data)


# ---------------------------------------------------------------- processes

def stop_process(proc):
    if proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(timeout=5)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def cpu_ms(pid, seconds):
    """CPU time the process uses over the next `seconds`, in ms: perf stat's
    task clock where perf works, the kernel's tick counts otherwise."""
    if shutil.which("perf"):
        result = subprocess.run(["perf", "stat", "-x,", "-e", "task-clock", "-p", str(pid), "--", "sleep",
                                 str(seconds)], capture_output=True, text=True)
        for line in result.stderr.splitlines():
            fields = line.split(",")
            if len(fields) > 2 and fields[2] == "task-clock":
                return 0.0 if fields[0].startswith("<") else float(fields[0])
    tick = os.sysconf("SC_CLK_TCK")

    def used():
        with open(f"/proc/{pid}/stat") as stat:
            fields = stat.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) * 1000.0 / tick

    before = used()
    time.sleep(seconds)
    return used() - before


def cpu_ms_each(pids, seconds):
    """CPU time each process uses over the same next `seconds`, in ms."""
    used = [0.0] * len(pids)

    def measure(index, pid):
        used[index] = cpu_ms(pid, seconds)

    threads = [threading.Thread(target=measure, args=item) for item in enumerate(pids)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    return used


# The players a Linux desktop opens a MIDI file with, beside ours: GNOME's
# and other GStreamer players decode it with midiparse and fluiddec, VLC
# with its FluidSynth plugin; and the fluidsynth command itself. Each with
# its own defaults, the same SoundFont, through the same sound server.
PEERS = ("gstreamer", "vlc", "fluidsynth")
PEER_TOOLS = {"gstreamer": "gst-launch-1.0", "vlc": "cvlc", "fluidsynth": "fluidsynth"}
PEER_NAMES = {"gstreamer": "GStreamer (midiparse ! fluiddec ! pulsesink)", "vlc": "VLC (cvlc, FluidSynth plugin)",
              "fluidsynth": "fluidsynth command, defaults"}


def peer_available(name):
    if not shutil.which(PEER_TOOLS[name]):
        return False
    if name == "gstreamer":
        found = subprocess.run(["gst-inspect-1.0", "fluiddec"], capture_output=True)
        return found.returncode == 0
    return True


def peer_command(name, piece, servers):
    """The command line and Popen options that play the piece with a peer."""
    env = servers.client_env()
    if name == "gstreamer":
        return (["gst-launch-1.0", "-q", "filesrc", f"location={piece}", "!", "midiparse", "!", "fluiddec",
                 f"soundfont={SOUNDFONT}", "!", "audioconvert", "!", "audioresample", "!", "pulsesink"],
                {"env": env})
    if name == "fluidsynth":
        return ["fluidsynth", "-i", "-a", "pulseaudio", SOUNDFONT, piece], {"env": env}
    command = ["cvlc", "--play-and-exit", "--no-video", "-A", "pulse", "--soundfont", SOUNDFONT, piece]
    if os.getuid() != 0:
        return command, {"env": env}
    # VLC refuses to run as root: it runs as nobody, with a home of its own,
    # and reaches the private sound server through its socket.
    account = pwd.getpwnam("nobody")
    home = os.path.join(servers.tmp, "vlc-home")
    os.makedirs(home, exist_ok=True)
    os.chown(home, account.pw_uid, account.pw_gid)
    os.chmod(servers.tmp, 0o755)
    os.chmod(os.path.dirname(servers.pulse.removeprefix("unix:")), 0o711)
    env.update(HOME=home, XDG_RUNTIME_DIR=home, USER="nobody", LOGNAME="nobody")
    return command, {"env": env, "user": account.pw_uid, "group": account.pw_gid, "extra_groups": [],
                     "cwd": home}


def thread_statuses(pid):
    """Each live thread's id and /proc status text."""
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/status") as status:
                yield tid, status.read()
        except OSError:
            continue


def thread_switches(pid):
    """Context switches so far of each thread, by thread id and name."""
    out = {}
    for tid, text in thread_statuses(pid):
        name = re.search(r"Name:\s*(.*)", text).group(1)
        count = sum(int(v) for v in re.findall(r"ctxt_switches:\s*(\d+)", text))
        out[tid] = (name, count)
    return out


def voluntary_switches(pid, name):
    """How often the named threads of a process have gone to sleep on their
    own so far: an audio thread does once per request of the server."""
    return sum(int(re.search(r"\bvoluntary_ctxt_switches:\s*(\d+)", text).group(1))
               for _, text in thread_statuses(pid) if re.search(r"Name:\s*(.*)", text).group(1) == name)


def thread_usage(pid):
    """Each thread's name, context switches so far and CPU so far in ms."""
    tick = os.sysconf("SC_CLK_TCK")
    out = {}
    for tid, (name, switches) in thread_switches(pid).items():
        try:
            with open(f"/proc/{pid}/task/{tid}/stat") as stat:
                fields = stat.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        out[tid] = (name, switches, (int(fields[11]) + int(fields[12])) * 1000.0 / tick)
    return out


def peak_rss_mib(pid):
    with open(f"/proc/{pid}/status") as status:
        return int(re.search(r"VmHWM:\s*(\d+)", status.read()).group(1)) / 1024


class Harness:
    """window_bench: the player window and its device, driven by lines."""

    def __init__(self, servers, program, folder, name):
        self.started = time.monotonic()
        self.proc = subprocess.Popen([program, name], cwd=folder, env=servers.client_env(), text=True,
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.events = []
        self.changed = threading.Condition()
        threading.Thread(target=self.read, daemon=True).start()
        self.wait("ready", 0, 30)

    def read(self):
        for line in self.proc.stdout:
            name, _, when = line.strip().partition(" ")
            with self.changed:
                self.events.append((name, float(when)))
                self.changed.notify_all()

    def send(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()

    def wait(self, name, after, limit):
        deadline = time.monotonic() + limit
        with self.changed:
            while True:
                for event, when in self.events:
                    if event == name and when >= after:
                        return when
                remaining = deadline - time.monotonic()
                if remaining <= 0 or self.proc.poll() is not None:
                    raise Failure(f"window_bench: no {name} event")
                self.changed.wait(remaining)

    def command(self, line, event, limit=10):
        sent = time.monotonic()
        self.send(line)
        return self.wait(event, sent, limit)

    def quit(self):
        if self.proc.poll() is None:
            try:
                self.send("quit")
                self.proc.wait(timeout=10)
            except (OSError, subprocess.TimeoutExpired):
                stop_process(self.proc)


# ---------------------------------------------------------------- figures

class Figures:
    def __init__(self, args, servers, bins, fixtures):
        self.args = args
        self.servers = servers
        self.bins = bins
        self.fx = fixtures
        self.data = {}
        self.notes = {}
        self.rounds = []  # per round of play: each player's figures, the floor

    def add(self, key, value, baseline):
        self.data.setdefault(key, []).append((value, baseline))
        log(f"  {key}: {value:.2f} against {baseline:.2f}")

    def startup(self):
        log("start to window shown")
        watch = MapWatch(self.servers.display)
        empty = os.path.join(self.servers.tmp, "empty")
        os.makedirs(empty, exist_ok=True)
        env = self.servers.client_env()

        def once(program):
            watch.drain()
            started = time.monotonic()
            proc = subprocess.Popen([program], cwd=empty, env=env, stdin=subprocess.DEVNULL,
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            try:
                return (watch.wait_map(30) - started) * 1000
            finally:
                stop_process(proc)
                time.sleep(0.2)

        programs = ("quaverly", "minimal_window", "control_window")
        for name in programs:  # warms the disk cache for all three
            once(self.bins[name])
        # What an empty Qt window occupies, for the memory figure's account.
        proc = subprocess.Popen([self.bins["minimal_window"]], cwd=empty, env=env, stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(1.0)
        self.notes["minimal_rss"] = peak_rss_mib(proc.pid)
        stop_process(proc)
        for index in range(self.args.startups):
            # Turn by turn, each trio in another order.
            order = programs[index % 3:] + programs[:index % 3]
            shown = {name: once(self.bins[name]) for name in order}
            self.add("startup", shown["quaverly"], shown["minimal_window"])
            self.add("startup_control", shown["quaverly"], shown["control_window"])

    # -- playing: the player and its peers, turn by turn

    def measure_playing(self, pid, window, threads=None):
        """CPU per second of the player and of the sound server over the same
        stretch, and the player's peak memory. The recorder is stopped
        meanwhile: the server's figure is then its work for this player
        alone, as on a desktop where nothing records. Given a list, each
        thread's CPU and wakeups per second go into it."""
        self.servers.recorder.stop()
        self.servers.recorder.proc.wait()
        time.sleep(0.3)
        before = thread_usage(pid)
        player, server = cpu_ms_each([pid, self.servers.pulse_proc.pid], window)
        after = thread_usage(pid)
        if threads is not None:
            for tid, (name, switches, cpu) in after.items():
                if tid in before:
                    threads.append((name, (switches - before[tid][1]) / window, (cpu - before[tid][2]) / window))
        peak = peak_rss_mib(pid)
        self.servers.recorder = Recorder(self.servers, RATE, 2, RECORD_LATENCY_MS)
        return player / window, server / window, peak

    def peer_round(self, name):
        """A peer started on the piece, as a double-click does: start to first
        sound, then CPU and memory over the same stretch as the player's."""
        piece = self.peer_piece()
        command, options = peer_command(name, piece, self.servers)
        started = time.monotonic()
        proc = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL, start_new_session=True, **options)
        try:
            heard = self.servers.recorder.first_sound(started, 60)
            time.sleep(max(0.0, heard + self.args.settle - time.monotonic()))
            cpu, server, peak = self.measure_playing(proc.pid, self.args.cpu_window)
        finally:
            stop_process(proc)
        time.sleep(0.5)
        return {"first": (heard - started) * 1000, "cpu": cpu, "server": server, "peak": peak}

    def peer_piece(self):
        """The dense piece where any user can read it (a peer may run as
        another user)."""
        path = os.path.join(self.servers.tmp, "shared", "dense.mid")
        if not os.path.exists(path):
            os.makedirs(os.path.dirname(path))
            shutil.copy(self.fx["dense"], path)
            for folder in (self.servers.tmp, os.path.dirname(path)):
                os.chmod(folder, 0o755)
            os.chmod(path, 0o644)
        return path

    def quaverly_round(self):
        """The player window: Play to first sound (the piece selected
        beforehand, which loads its instruments), CPU and memory playing,
        later Plays, CPU at rest."""
        rec = lambda: self.servers.recorder
        harness = Harness(self.servers, self.bins["window_bench"], self.fx["dense_dir"], "dense.mid")
        try:
            harness.command("loaded", "loaded", 60)
            time.sleep(0.5)
            self.notes.setdefault("loaded_rss", []).append(peak_rss_mib(harness.proc.pid))
            stages = {name: (when - harness.started) * 1000 for name, when in harness.events
                      if name in ("main", "app", "built", "shown")}
            self.notes.setdefault("stages", []).append(stages)
            first_clicked = harness.command("play", "play")
            heard = rec().first_sound(first_clicked, 10)
            time.sleep(max(0.0, heard + self.args.settle - time.monotonic()))
            latency = self.servers.stream_latency_ms()
            threads = []
            slept, measured = voluntary_switches(harness.proc.pid, AUDIO_THREAD), time.monotonic()
            cpu, server, peak = self.measure_playing(harness.proc.pid, self.args.cpu_window, threads)
            requests = (voluntary_switches(harness.proc.pid, AUDIO_THREAD) - slept) / (time.monotonic() - measured)
            # What the server asked for at a time, to the synthesiser's block.
            request_frames = max(64, round(RATE / max(requests, 1.0) / 64) * 64)
            self.notes.setdefault("threads", []).append(threads)
            harness.command("stop", "play_enabled")
            later = []
            for _ in range(self.args.later_plays):
                time.sleep(0.6)
                clicked = harness.command("play", "play")
                later.append((rec().first_sound(clicked, 10) - clicked) * 1000)
                time.sleep(0.4)
                if latency is None:
                    latency = self.servers.stream_latency_ms()
                harness.command("stop", "play_enabled")
            # The floor is measured now, while the player rests, so that it
            # and the player's CPU are measured within seconds of each other:
            # this machine's speed drifts by a quarter from minute to minute.
            resting = time.monotonic()
            floor, paced, paced_ratio = self.synthesis_floor(request_frames)
            log(f"  resting {self.args.rest:.0f} s after Stop")
            time.sleep(max(0.0, resting + self.args.rest - time.monotonic()))
            before = thread_switches(harness.proc.pid)
            rest_cpu = cpu_ms(harness.proc.pid, self.args.rest_window) / self.args.rest_window
            after = thread_switches(harness.proc.pid)
        finally:
            harness.quit()
        woke = {name: after[tid][1] - count for tid, (name, count) in before.items()
                if tid in after and after[tid][1] != count}
        self.notes.setdefault("woke", []).append(woke)
        self.notes.setdefault("buffer", []).append(latency or 0.0)
        self.add("rest_cpu", rest_cpu, sum(woke.values()) / self.args.rest_window)
        return {"first": (heard - first_clicked) * 1000, "later": statistics.median(later), "cpu": cpu,
                "server": server, "peak": peak, "floor": floor, "paced": paced,
                "paced_ratio": paced_ratio, "request": request_frames}

    def synthesis_floor(self, request_frames):
        """CPU per second of the piece rendered by the player's own engine
        and settings into memory, with no output: what playing cannot cost
        less than. Then the same rendered in real time, the given frames at
        a time, as the server asks the player for them: what any player of
        this engine pays for rendering as the music goes, on this machine."""
        out = os.path.join(self.servers.tmp, "floor.json")
        env = dict(self.servers.client_env(), QT_QPA_PLATFORM="offscreen")
        # The stretch of the piece over which measure_playing counts the
        # player's CPU: from the settle time, plus the pause for the recorder
        # to stop, for the CPU window.
        subprocess.run([self.bins["inproc_bench"], "--render", self.fx["dense"],
                        "--render-from", f"{self.args.settle + 0.3:.2f}",
                        "--render-seconds", f"{self.args.cpu_window:.2f}",
                        "--render-paced", str(request_frames),
                        "--render-turns", str(self.args.floor_repetitions),
                        f"--benchmark_repetitions={self.args.floor_repetitions}",
                        "--benchmark_report_aggregates_only=false",
                        f"--benchmark_out={out}", "--benchmark_out_format=json"],
                       env=env, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        with open(out) as source:
            runs = [b for b in json.load(source)["benchmarks"] if b.get("run_type") == "iteration"]
        alone = [b["real_time"] for b in runs if b["run_name"].startswith("render/one_second")]
        paced = [b["real_time"] for b in runs if b["run_name"].startswith("render/paced")]
        # The two took turns: each pair's ratio is free of the drift between pairs.
        return statistics.median(alone), statistics.median(paced), \
            statistics.median(p / a for a, p in zip(alone, paced))

    def server_at_rest(self):
        """The sound server's own CPU per second with nothing playing or
        recording: the part of its figure that no player causes."""
        self.servers.recorder.stop()
        self.servers.recorder.proc.wait()
        time.sleep(0.3)
        used = cpu_ms(self.servers.pulse_proc.pid, self.args.cpu_window) / self.args.cpu_window
        self.servers.recorder = Recorder(self.servers, RATE, 2, RECORD_LATENCY_MS)
        return used

    def playback(self):
        players = ["quaverly"] + [name for name in PEERS if peer_available(name)]
        missing = [name for name in PEERS if name not in players]
        if missing:
            log(f"not installed, left out: {', '.join(missing)} (bench/run.sh installs them)")
        log(f"playing the dense piece: {', '.join(players)}, turn by turn")
        for round_index in range(self.args.plays):
            # Each round starts with another player, so that no one always
            # plays right after the same other.
            shift = round_index % len(players)
            order = players[shift:] + players[:shift]
            results = {}
            for name in order:
                log(f"  round {round_index + 1}: {name}")
                results[name] = self.quaverly_round() if name == "quaverly" else self.peer_round(name)
                r = results[name]
                log(f"    first sound {r['first']:.1f} ms, CPU {r['cpu']:.1f} + server {r['server']:.1f} ms/s, "
                    f"peak {r['peak']:.1f} MiB")
            for key in ("floor", "paced", "paced_ratio", "request"):
                results[key] = results["quaverly"].pop(key)
            results["server_rest"] = self.server_at_rest()
            log(f"    synthesis floor {results['floor']:.1f} ms/s, in real time {results['paced']:.1f} ms/s "
                f"({results['request']} frames a request), server at rest {results['server_rest']:.1f} ms/s")
            self.rounds.append(results)

    def ending(self):
        log("end of piece to rest, and the repeat gap")
        rec = self.servers.recorder
        hold = 1.0
        harness = Harness(self.servers, self.bins["window_bench"], self.fx["chord_dir"], "chord.mid")
        try:
            harness.command("loaded", "loaded", 60)
            for _ in range(self.args.endings):
                time.sleep(0.5)
                clicked = harness.command("play", "play")
                rest = harness.wait("play_enabled", clicked, 10)
                time.sleep(0.3)
                sound = rec.segments(clicked, rest + 0.3)
                if not sound:
                    raise Failure("the chord was not heard")
                self.add("end_to_rest", (rest - sound[-1][1]) * 1000, TICK_MS)
            harness.send("repeat on")
            time.sleep(0.5)
            clicked = harness.command("play", "play")
            rounds = self.args.endings + 1
            time.sleep(rounds * (hold + 1.5))
            harness.command("stop", "play_enabled")
            time.sleep(0.3)
            for start, end, again in rec.rounds(clicked, time.monotonic()):
                release = (end - (start + hold)) * 1000
                self.add("repeat_gap", (again - end) * 1000, release + TICK_MS)
        finally:
            harness.quit()

    def in_process(self):
        log("folder listing and MIDI Open, in process")
        out = os.path.join(self.servers.tmp, "inproc.json")
        env = dict(self.servers.client_env(), QT_QPA_PLATFORM="offscreen")
        subprocess.run([self.bins["inproc_bench"], "--folder", self.fx["folder"], "--midi", self.fx["big"],
                        f"--benchmark_repetitions={self.args.repetitions}",
                        "--benchmark_enable_random_interleaving=true", "--benchmark_report_aggregates_only=false",
                        f"--benchmark_out={out}", "--benchmark_out_format=json"],
                       env=env, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        with open(out) as source:
            runs = [b for b in json.load(source)["benchmarks"] if b.get("run_type") == "iteration"]

        def times(name):
            chosen = sorted((b for b in runs if b["run_name"].split("/iterations")[0] == name), key=lambda b: b.get("repetition_index", 0))
            return [b["real_time"] for b in chosen], chosen

        files, rows = times("folder/file_list")
        ls, _ = times("folder/ls_f")
        for ours, base in zip(files, ls):
            self.add("folder", ours, base)
        self.notes["rows"] = rows[0].get("rows") if rows else None
        opens, details = times("midi/open")
        cats, _ = times("midi/cat")
        for ours, base in zip(opens, cats):
            self.add("midi_open", ours, base)
        self.notes["stall"] = max((b.get("audio_stall_ms", 0) for b in details), default=0)

    def dense_files(self):
        """Dense ("black MIDI") files: the device's Open against `cat`, with
        the process's peak memory against the same with a small piece, and
        the longest wait of an audio block meanwhile (the same with a file of
        a thousand such notes, which selects the same instruments, is the
        process at rest); beside it GStreamer's
        midiparse until it hands out its first buffer and the fluidsynth
        command until it has rendered its first sample (each with the small
        piece too, for what it costs before any file)."""
        env = dict(self.servers.client_env(), QT_QPA_PLATFORM="offscreen")
        out = os.path.join(self.servers.tmp, "black.json")

        def ours(path):
            _, _, rss = run_measured([self.bins["inproc_bench"], "--midi", path,
                                      f"--benchmark_repetitions={self.args.black_repetitions}",
                                      f"--benchmark_out={out}", "--benchmark_out_format=json"], env=env)
            with open(out) as source:
                runs = [b for b in json.load(source)["benchmarks"] if b.get("run_type") == "iteration"]
            named = lambda name: [b for b in runs if b["run_name"].split("/iterations")[0] == name]
            opens, cats = named("midi/open"), named("midi/cat")
            return {"open": statistics.median(b["real_time"] for b in opens),
                    "cat": statistics.median(b["real_time"] for b in cats),
                    "ratio": statistics.median(o["real_time"] / c["real_time"] for o, c in zip(opens, cats)),
                    "stall": max(b.get("audio_stall_ms", 0) for b in opens),
                    "opened": min(b.get("opened", 0) for b in opens) == 1, "rss": rss / 1024}

        def peers(path):
            figures = {}
            if shutil.which("gst-launch-1.0"):
                wall, cpu, rss = run_measured(["gst-launch-1.0", "-q", "filesrc", f"location={path}", "!", "midiparse",
                                               "!", "fakesink", "num-buffers=1"])
                figures["gstreamer"] = (wall * 1000, cpu * 1000, rss / 1024)
            wall, cpu, rss = run_measured(["fluidsynth", "-n", "-i", "-q", "-F", "/dev/stdout", "-T", "raw", SOUNDFONT, path],
                                          first_byte=True)
            figures["fluidsynth"] = (wall * 1000, cpu * 1000, rss / 1024)
            return figures

        log("dense files: Open, peak memory, and the peers on the same files")
        small = ours(self.fx["black_small"])
        results = {"small": small, "small_peers": peers(self.fx["black_small"]), "files": []}
        for notes, path in self.fx["black"]:
            figures = ours(path)
            figures.update(notes=notes, mb=os.path.getsize(path) / 1e6, peers=peers(path))
            log(f"  {notes:,} notes: Open {figures['open']:.0f} ms, cat {figures['cat']:.1f} ms, "
                f"peak {figures['rss']:.0f} MiB, stall {figures['stall']:.2f} ms, peers {figures['peers']}")
            results["files"].append(figures)
        self.notes["black"] = results

    def sound(self):
        """The device's renders of the shared corpus against FluidSynth's own
        player: level and start, loudness and peak (render_bench)."""
        corpus = os.path.join(os.path.dirname(os.path.dirname(HERE)), "shared", "corpus")
        if not os.path.isdir(corpus):
            log(f"no corpus at {corpus}: the sound figures are left out")
            return
        log("the corpus rendered by the device and by FluidSynth's own player")
        out = os.path.join(self.servers.tmp, "sound.json")
        examples = os.path.join(os.path.dirname(HERE), "examples")
        subprocess.run([self.bins["render_bench"], "--json", out, corpus, examples], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        with open(out) as source:
            self.notes["sound"] = json.load(source)


# ---------------------------------------------------------------- the table

def ratio_of(pairs):
    return statistics.median(v / b for v, b in pairs if b)


def table(figures, args):
    d, notes = figures.data, figures.notes
    rows = []

    def med(key, index):
        return statistics.median(p[index] for p in d[key])

    def ratio_row(key, name, unit, baseline_name, goal):
        if key not in d:
            return
        ratio = ratio_of(d[key])
        rows.append((name, f"{med(key, 0):.1f} {unit}", f"{med(key, 1):.1f} {unit} ({baseline_name})",
                     f"{ratio:.2f}", f"≤ {goal} ×", ratio <= goal))

    ratio_row("startup", "start to window shown", "ms", "minimal Qt window", 1.3)
    ratio_row("startup_control", "start to window shown", "ms", "the same controls, no logic", 1.1)
    rows.extend(playing_rows(figures.rounds))
    if "rest_cpu" in d:
        value, wakeups = med("rest_cpu", 0), max(p[1] for p in d["rest_cpu"])
        rows.append((f"CPU at rest, {args.rest:.0f} s after Stop", f"{value:.3f} ms/s, {wakeups:.1f} wakeups/s",
                     "none", "-", "< 1 ms/s, no wakeups", value < 1 and wakeups == 0))
    if "end_to_rest" in d:
        value = med("end_to_rest", 0)
        rows.append(("end of piece to window at rest", f"{value:.1f} ms", "100 ms tick", f"{value / TICK_MS:.2f}",
                     "≤ 150 ms", value <= 150))
    if "repeat_gap" in d:
        value, base = med("repeat_gap", 0), med("repeat_gap", 1)
        release = base - TICK_MS
        rows.append(("repeat gap, sound gone to sound again", f"{value:.1f} ms",
                     f"{base:.1f} ms (tick + release {release:.0f} ms)", f"{ratio_of(d['repeat_gap']):.2f}",
                     "≤ release + 150 ms", value <= release + 150))
    ratio_row("folder", f"folder of {args.folder_files:,} files to list filled", "ms", "ls -f", 5)
    sound = notes.get("sound")
    if sound:
        n = sound["pieces"]
        rows.append(("loudness of the corpus pieces, each at its own gain",
                     f"{sound['in_window']} of {n} within -23 to -14 LUFS, {sound['too_loud']} above -12 "
                     f"(median {sound['lufs_median']:.1f}, {sound['lufs_min']:.1f} to {sound['lufs_max']:.1f})",
                     f"{sound['reference_lufs_median']:.1f} LUFS median, {sound['reference_lufs_min']:.1f} to "
                     f"{sound['reference_lufs_max']:.1f} (fluidsynth)", "-", "≥ 90 % within, none above -12",
                     sound["in_window"] >= 0.9 * n and sound["too_loud"] == 0))
        rows.append(("loudness range against fluidsynth's render",
                     f"{sound['range_ok']} of {sound['range_compared']} within 1.5 LU",
                     f"widest {sound['range_widest_lu']:.2f} LU", "-", "≥ 90 % within 1.5 LU",
                     sound["range_ok"] >= 0.9 * sound["range_compared"]))
        rows.append(("true peak over the corpus", f"{sound['true_peak_dbtp']:.2f} dBTP",
                     f"{sound['reference_peak_dbfs']:.2f} dBFS sample peak (fluidsynth)", "-", "≤ -1.0 dBTP",
                     sound["true_peak_dbtp"] <= -1.0))
        rows.append(("limiter more than 1 dB down for at most 1 % of the piece", f"{sound['held_ok']} of {n}",
                     f"most {sound['held_most_percent']:.2f} % of a piece", "-", "≥ 95 % of pieces",
                     sound["held_ok"] >= 0.95 * n))
        rows.append(("tail end against fluidsynth's at the same level",
                     f"{sound['tail_ok']} of {sound['tail_compared']} within 0.2 s",
                     f"widest {sound['tail_widest_s']:.2f} s", "-", "within 0.2 s",
                     sound["tail_ok"] == sound["tail_compared"]))
        rows.append(("level against fluidsynth's render less the piece's gain, widest",
                     f"{sound['level_widest_db']:.2f} dB ({sound['compared']} pieces, limiter at rest)", "-", "-",
                     "≤ 0.2 dB", sound["level_widest_db"] <= 0.2))
        rows.append(("start against fluidsynth's render, widest", f"{sound['start_widest_frames']:.0f} frames",
                     "its player's one-block delay taken off", "-", "≤ 64 frames", sound["start_widest_frames"] <= 64))
        rows.append(("measuring a piece's loudness (offline render, CPU)",
                     f"{sound['measure_s_per_min']:.2f} s per minute of music",
                     f"{sound['cheap_s_per_min']:.2f} s at 22.05 kHz without effects, error {sound['cheap_error_lu']:.2f} LU",
                     "-", "-", True))
    if "midi_open" in d:
        ratio = ratio_of(d["midi_open"])
        stall = notes.get("stall", 0)
        rows.append((f"Open of a {args.big_mb:g} MB MIDI file", f"{med('midi_open', 0):.1f} ms",
                     f"{med('midi_open', 1):.1f} ms (cat > /dev/null)", f"{ratio:.2f}",
                     "≤ 20 ×, no audio stall", ratio <= 20 and stall < 5))
    rows += dense_rows(notes)
    return rows


def dense_rows(notes):
    """The dense files, ours beside the peers."""
    black = notes.get("black")
    if not black:
        return []
    small = black["small"]
    rows = []
    for f in black["files"]:
        grown = f["rss"] - small["rss"]
        met = f["opened"] and f["ratio"] <= 30 and grown <= 2 * f["mb"] / 1.048576 and f["stall"] < 5
        peers = "; ".join(f"{name} {wall:.0f} ms ({cpu:.0f} ms CPU), {rss:.0f} MiB"
                          for name, (wall, cpu, rss) in f["peers"].items())
        rows.append((f"Open of a dense file: {f['notes']:,} notes, {f['mb']:.1f} MB",
                     f"{f['open']:.0f} ms, peak {f['rss']:.0f} MiB ({grown:+.0f} MiB), stall {f['stall']:.2f} ms"
                     + ("" if f["opened"] else ", refused"),
                     f"{f['cat']:.1f} ms (cat); {peers}", f"{f['ratio']:.1f}",
                     "≤ 30 × cat, ≤ idle + 2 × size, no stall", met))
    return rows


def total(figure):
    return figure["cpu"] + figure["server"]


def playing_rows(rounds):
    """The goals on playing: ours against the cheapest (or smallest, or
    quickest) peer of the same round, and against the synthesis floor."""
    if not rounds:
        return []
    peers = [name for name in PEERS if name in rounds[0]]
    ours = [r["quaverly"] for r in rounds]
    med = lambda values: statistics.median(values)
    rows = []
    if peers:
        quickest = min(peers, key=lambda name: med(r[name]["first"] for r in rounds))
        first = med(o["first"] for o in ours)
        rows.append(("Play to first sound, first Play (instruments loaded once the piece was selected)", f"{first:.1f} ms",
                     f"{med(r[quickest]['first'] for r in rounds):.1f} ms ({quickest}, start to sound)",
                     f"{first / med(r[quickest]['first'] for r in rounds):.2f}", "≤ 50 ms", first <= 50))
    later = med(o["later"] for o in ours)
    rows.append(("Play to first sound, later Plays", f"{later:.1f} ms", "-", "-", "≤ 30 ms", later <= 30))
    if peers:
        ratios = [total(r["quaverly"]) / min(total(r[name]) for name in peers) for r in rounds]
        cheapest = min(peers, key=lambda name: med(total(r[name]) for r in rounds))
        rows.append(("CPU playing, player + sound server, dense piece",
                     f"{med(total(o) for o in ours):.1f} ms/s",
                     f"{med(total(r[cheapest]) for r in rounds):.1f} ms/s (cheapest peer: {cheapest})",
                     f"{med(ratios):.2f} (worst round {max(ratios):.2f})", "≤ 0.7 × in every round",
                     max(ratios) <= 0.7))
    floors = [total(r["quaverly"]) / r["floor"] for r in rounds]
    rows.append(("CPU playing, player + sound server, against synthesis alone",
                 f"{med(total(o) for o in ours):.1f} ms/s",
                 f"{med(r['floor'] for r in rounds):.1f} ms/s (synthesis floor)",
                 f"{med(floors):.2f} (worst round {max(floors):.2f})", "≤ 1.15 ×", med(floors) <= 1.15))
    if peers:
        ratios = [r["quaverly"]["peak"] / min(r[name]["peak"] for name in peers) for r in rounds]
        smallest = min(peers, key=lambda name: med(r[name]["peak"] for r in rounds))
        rows.append(("peak memory playing, FluidR3_GM", f"{med(o['peak'] for o in ours):.1f} MiB",
                     f"{med(r[smallest]['peak'] for r in rounds):.1f} MiB (smallest peer: {smallest})",
                     f"{med(ratios):.2f}", "≤ 0.5 ×", med(ratios) <= 0.5))
    return rows


def peers_table(rounds):
    """Every player's figures side by side, medians over the rounds."""
    if not rounds:
        return ""
    names = ["quaverly"] + [name for name in PEERS if name in rounds[0]]
    med = lambda key, name: statistics.median(r[name][key] for r in rounds)
    lines = ["| player | request to first sound | CPU ms/s, player | + sound server | together | peak memory |",
             "|---|---|---|---|---|---|"]
    for name in names:
        label = "Quaverly (Play click, the piece selected beforehand)" if name == "quaverly" else PEER_NAMES[name] + \
            " (start)"
        lines.append(f"| {label} | {med('first', name):.1f} ms | {med('cpu', name):.1f} | {med('server', name):.1f} | "
                     f"{statistics.median(total(r[name]) for r in rounds):.1f} | {med('peak', name):.1f} MiB |")
    floor = statistics.median(r["floor"] for r in rounds)
    rest = statistics.median(r["server_rest"] for r in rounds)
    lines.append(f"| synthesis alone (the player's engine and settings, into memory) | - | {floor:.1f} | - | "
                 f"{floor:.1f} | - |")
    paced = statistics.median(r["paced"] for r in rounds)
    request = statistics.median(r["request"] for r in rounds)
    lines.append(f"| the same synthesis in real time ({request:.0f} frames a request, as the server asks the player) "
                 f"| - | {paced:.1f} | - | {paced:.1f} | - |")
    lines.append(f"| sound server with nothing playing | - | - | {rest:.1f} | {rest:.1f} | - |")
    return "\n".join(lines)


def floor_lines(rounds, notes, data):
    """The measurements under the goals that sit near or below what the
    machine allows: what the player's controls alone cost to show, what
    synthesis alone costs against the peers, and where the player's memory
    goes."""
    out = []
    if "startup" in data and "startup_control" in data:
        # Both figures of a trio share the player's time.
        ratios = [control / minimal for (_, minimal), (_, control) in zip(data["startup"], data["startup_control"])]
        out.append(f"the controls alone (control window) against the empty window: {statistics.median(ratios):.2f} × "
                   "to shown: no program with these controls meets 1.3 × the empty window")
    if not rounds:
        return out
    peers = [name for name in PEERS if name in rounds[0]]
    if peers:
        ratios = [r["floor"] / min(total(r[name]) for name in peers) for r in rounds]
        out.append(f"synthesis alone against the cheapest peer's player + server: {statistics.median(ratios):.2f} × "
                   f"(rounds: {', '.join(f'{x:.2f}' for x in ratios)}): no player with this engine and these "
                   "settings can go below it without changing the sound")
    paced = [r["paced_ratio"] for r in rounds]
    ours = [total(r["quaverly"]) / r["paced"] for r in rounds]
    out.append(f"synthesis in real time against synthesis alone: {statistics.median(paced):.2f} × (rounds: "
               f"{', '.join(f'{x:.2f}' for x in paced)}): the same engine, piece and stretch, into memory, costs "
               "this much more when it renders as the music goes, a request at a time (the two take turns, each "
               "round's figure the median of its turns); the player + server against "
               f"it: {statistics.median(ours):.2f} × (rounds: {', '.join(f'{x:.2f}' for x in ours)})")
    for threads in notes.get("threads", [])[:1]:
        out.append("the player's threads while playing, wakeups and CPU per second: " +
                   ", ".join(f"{name} {wakeups:.0f}/s {cpu:.0f} ms/s" for name, wakeups, cpu in threads))
    peak = statistics.median(r["quaverly"]["peak"] for r in rounds)
    parts = [f"peak {peak:.1f} MiB playing"]
    if notes.get("loaded_rss"):
        loaded = statistics.median(notes["loaded_rss"])
        parts.append(f"{loaded:.1f} MiB before Play, with the SoundFont and the selected piece's instruments "
                     f"loaded, so {peak - loaded:.1f} MiB more while playing")
    if "minimal_rss" in notes:
        parts.append(f"an empty Qt window alone {notes['minimal_rss']:.1f} MiB")
    out.append("the player's memory: " + "; ".join(parts))
    return out


def round_lines(rounds):
    out = []
    for index, r in enumerate(rounds):
        parts = [f"{name} {r[name]['first']:.1f} ms, {r[name]['cpu']:.1f}+{r[name]['server']:.1f} ms/s, "
                 f"{r[name]['peak']:.1f} MiB" for name in ["quaverly", *PEERS] if name in r]
        out.append(f"round {index + 1}: " + "; ".join(parts) + f"; floor {r['floor']:.1f} ms/s, "
                   f"in real time {r['paced']:.1f}; server at rest {r['server_rest']:.1f} ms/s; "
                   f"later Plays {r['quaverly']['later']:.1f} ms")
    return out


LOAD_AT_START = os.getloadavg()


def machine():
    model = "unknown"
    with open("/proc/cpuinfo") as info:
        for line in info:
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    with open("/proc/meminfo") as info:
        memory = int(info.readline().split()[1]) / 1024 / 1024
    return {
        "CPU": model,
        "cores": str(os.cpu_count()),
        "memory": f"{memory:.0f} GiB",
        "kernel": platform.release(),
        "date": datetime.datetime.now().strftime("%Y-%m-%d %H:%M"),
        "load average (1, 5, 15 min) at the start": " ".join(f"{v:.2f}" for v in LOAD_AT_START),
        "load average at the end": " ".join(f"{v:.2f}" for v in os.getloadavg()),
    }


def render(rows):
    head = ("figure", "value", "baseline", "ratio", "goal", "met?")
    lines = ["| " + " | ".join(head) + " |", "|" + "---|" * len(head)]
    for row in rows:
        lines.append("| " + " | ".join(list(row[:5]) + ["yes" if row[5] else "**no**"]) + " |")
    return "\n".join(lines)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build-dir", required=True)
    parser.add_argument("--smoke", action="store_true", help="one quick round on small fixtures")
    parser.add_argument("--results", help="write the Markdown results here")
    parser.add_argument("--fixtures", help="folder for the generated fixtures (default: in the build folder)")
    parser.add_argument("--only", help="comma-separated: startup,playback,ending,inproc,dense,sound")
    parser.add_argument("--note", default="", help="a line about the conditions, for the results file")
    args = parser.parse_args()
    args.build_dir = os.path.abspath(args.build_dir)
    full = not args.smoke
    args.startups = 25 if full else 1
    args.plays = 5 if full else 1
    args.later_plays = 3 if full else 1
    args.endings = 5 if full else 1
    args.repetitions = 11 if full else 1
    args.floor_repetitions = 5 if full else 1
    args.settle = 2.0 if full else 0.5
    args.cpu_window = 8.0 if full else 1.0
    args.rest = 30.0 if full else 1.0
    args.rest_window = 10.0 if full else 1.0
    args.folder_files = 100000 if full else 2000
    args.big_mb = 10 if full else 0.2
    args.black_notes = (1_000_000, 10_000_000) if full else (20_000,)
    args.black_repetitions = 5 if full else 1
    dense_seconds = 40 if full else 8

    bins = {name: os.path.join(args.build_dir, "bench", name) for name in ("window_bench", "minimal_window", "control_window",
                                                                     "inproc_bench", "render_bench")}
    bins["quaverly"] = os.path.join(args.build_dir, "app", "quaverly")
    for path in bins.values():
        if not os.access(path, os.X_OK):
            raise SystemExit(f"missing {path}: build the bench targets first")
    for tool in ("Xvfb", "pulseaudio", "pactl", "parec", "fluidsynth"):
        if not shutil.which(tool):
            raise SystemExit(f"missing {tool}: run bench/run.sh, which installs what the suite needs")

    root = args.fixtures or os.path.join(args.build_dir, "bench-fixtures", "full" if full else "smoke")
    fx = {"dense_dir": os.path.join(root, "dense"), "chord_dir": os.path.join(root, "chord"),
          "folder": os.path.join(root, f"folder-{args.folder_files}"), "big": os.path.join(root, "big.mid")}
    fx["dense"] = os.path.join(fx["dense_dir"], "dense.mid")
    log(f"fixtures in {root}")
    write(fx["dense"], dense_piece(dense_seconds))
    write(os.path.join(fx["chord_dir"], "chord.mid"), chord_piece(1.0))
    write(fx["big"], big_piece(int(args.big_mb * 1024 * 1024)))
    make_folder(fx["folder"], args.folder_files)
    fx["black_small"] = os.path.join(root, "black-1000.mid")
    write(fx["black_small"], black_midi(1000))
    fx["black"] = []
    for notes in args.black_notes:
        path = os.path.join(root, f"black-{notes}.mid")
        write(path, black_midi(notes))
        fx["black"].append((notes, path))

    only = set((args.only or "startup,playback,ending,inproc,dense,sound").split(","))
    # The recorder keeps every sample, both channels at the sink's rate,
    # with as little delay as parec allows: figures are taken to the
    # millisecond.
    servers = Session(prefix="quaverly-bench-").start(rate=RATE, channels=2, latency_ms=RECORD_LATENCY_MS)
    figures = Figures(args, servers, bins, fx)
    try:
        if "startup" in only:
            figures.startup()
        if "playback" in only:
            figures.playback()
        if "ending" in only:
            figures.ending()
        if "inproc" in only:
            figures.in_process()
        if "dense" in only:
            figures.dense_files()
        if "sound" in only and full:
            figures.sound()
    finally:
        servers.close()

    rows = table(figures, args)
    text = render(rows)
    players = peers_table(figures.rounds)
    print(text)
    if players:
        print()
        print(players)
    for line in round_lines(figures.rounds) + floor_lines(figures.rounds, figures.notes, figures.data):
        print(line)
    for woke in figures.notes.get("woke", []):
        print(f"threads that woke at rest: {woke or 'none'}")
    if args.results:
        info = machine()
        with open(args.results, "w") as out:
            out.write("# Benchmark results\n\n")
            out.write("Written by `bench/run.sh`; see `bench/README.md` for what each figure measures.\n\n")
            out.write("## Machine\n\n")
            for key, value in info.items():
                out.write(f"- {key}: {value}\n")
            if args.note:
                out.write(f"- conditions: {args.note}\n")
            out.write("\n## Figures\n\n")
            out.write("Values and baselines are medians; ratios are medians of the ratios of runs paired in time.\n\n")
            out.write(text + "\n\n")
            if players:
                out.write("## Players side by side\n\n")
                out.write(f"The dense piece, {args.plays} rounds with the players turn by turn, medians; CPU over "
                          f"{args.cpu_window:.0f} s from {args.settle:.0f} s after the first sound, the recorder "
                          "stopped meanwhile.\n\n")
                out.write(players + "\n\n")
            out.write("## Runs\n\n")
            for line in round_lines(figures.rounds) + floor_lines(figures.rounds, figures.notes, figures.data):
                out.write(f"- {line}\n")
            for key, pairs in figures.data.items():
                out.write(f"- {key}: " + ", ".join(f"{v:.1f}/{b:.1f}" for v, b in pairs) + "\n")
            for woke in figures.notes.get("woke", []):
                out.write(f"- threads that woke at rest (switches in {args.rest_window:.0f} s): {woke or 'none'}\n")
            if figures.notes.get("stages"):
                stages = figures.notes["stages"]
                line = ", ".join(f"{name} {statistics.median(s[name] for s in stages if name in s):.1f} ms"
                                 for name in ("main", "app", "built", "shown"))
                out.write(f"- start-up of the player window (window_bench), from process start: {line} "
                          f"(main: main() entered; app: QApplication made; built: window made; shown: show() done)\n")
            if "loaded_rss" in figures.notes:
                out.write(f"- peak memory of the player before Play, its SoundFont and the selected piece's "
                          f"instruments loaded: "
                          f"{statistics.median(figures.notes['loaded_rss']):.1f} MiB\n")
            if "minimal_rss" in figures.notes:
                out.write(f"- peak memory of the empty Qt window: {figures.notes['minimal_rss']:.1f} MiB\n")
            if figures.notes.get("buffer"):
                out.write(f"- the player's stream buffer as the server reports it: "
                          f"{statistics.median(figures.notes['buffer']):.1f} ms\n")
            if "stall" in figures.notes:
                out.write(f"- longest wait of an audio block during Open: {figures.notes['stall']:.2f} ms\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
