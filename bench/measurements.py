# SPDX-License-Identifier: MIT
"""The measurements: the player, through window_bench and the built
program, and its peers, each figure beside its baseline."""

import json
import os
import shutil
import statistics
import subprocess
import threading
import time

from harness import Failure, Recorder, log
from harness.xlib import MapWatch
from peers import PEERS, peer_available, peer_command
from proc_stats import (run_measured, cpu_ms, cpu_ms_each, peak_rss_mib, stop_process, thread_switches, thread_usage,
                        voluntary_switches)
from settings import AUDIO_THREAD, RATE, RECORD_LATENCY_MS, SOUNDFONT, TICK_MS

HERE = os.path.dirname(os.path.abspath(__file__))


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
        for notes, tracks, path in self.fx["black"]:
            figures = ours(path)
            figures.update(notes=notes, tracks=tracks, mb=os.path.getsize(path) / 1e6, peers=peers(path))
            log(f"  {notes:,} notes, {tracks} tracks: Open {figures['open']:.0f} ms, cat {figures['cat']:.1f} ms, "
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
