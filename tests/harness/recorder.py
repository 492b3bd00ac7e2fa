# SPDX-License-Identifier: MIT
"""What the private sound server plays, recorded from its null sink's monitor.

Every sample is kept with the time it was heard: the sink's clock is the
system's monotonic clock, so sample n was heard at start + n / rate, where
start is taken from the least delayed read. Reading costs next to no CPU
while a program is measured; levels are worked out only when asked for.
"""

import array
import os
import subprocess
import threading
import time

from .base import Failure

# Sound levels, as RMS of 16-bit samples over a 50 ms block. The e2e
# fixtures play a loud organ chord; silence on a null sink is exact zero.
LOUD = 300.0
QUIET = 30.0
# A sample louder than this (of 32768, -60 dBFS) is audible.
AUDIBLE = 33

SOUND_LIMIT = 10.0  # seconds from a click to the first sound


class Recorder:
    def __init__(self, session, rate=16000, channels=1, latency_ms=20, sink=None):
        self.rate = rate
        self.channels = channels
        self.proc = session.spawn(["parec", "--server", session.pulse, f"--device={sink or session.SINK}.monitor",
                                   "--raw", "--format=s16le", f"--rate={rate}", f"--channels={channels}",
                                   f"--latency-msec={latency_ms}"],
                                  env=session.pulse_env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.lock = threading.Lock()
        self.samples = array.array("h")  # interleaved, as recorded
        self.start = None
        self.block = rate // 20  # frames in a 50 ms level block
        self.rms = []            # levels of the whole blocks so far, worked out on demand
        self.thread = threading.Thread(target=self.read, daemon=True)
        self.thread.start()
        deadline = time.monotonic() + 10
        while self.start is None:
            if time.monotonic() > deadline or self.proc.poll() is not None:
                raise Failure("no recording from the null sink")
            time.sleep(0.05)

    def read(self):
        fd = self.proc.stdout.fileno()
        frame_bytes = 2 * self.channels
        spare = b""
        while True:
            chunk = os.read(fd, 65536)
            if not chunk:
                return
            arrived = time.monotonic()
            chunk = spare + chunk
            usable = len(chunk) - len(chunk) % frame_bytes
            spare = chunk[usable:]
            with self.lock:
                self.samples.frombytes(chunk[:usable])
                start = arrived - len(self.samples) / self.channels / self.rate
                if self.start is None or start < self.start:
                    self.start = start

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()

    # -- times and frames

    def lag(self):
        """How far the samples so far fall short of the time since the
        first: about nothing, or the gap of a server stopped for a while
        that did not make up for it. Times after such a gap come out that
        much early. A new recorder takes a second or two to start after a
        stopped server goes on: keeping this one times the first sounds."""
        with self.lock:
            frames = len(self.samples) / self.channels
        return time.monotonic() - self.start - frames / self.rate

    def time_of(self, frame):
        return self.start + frame / self.rate

    def frame_at(self, when):
        return max(0, int((when - self.start) * self.rate))

    # -- levels: RMS per 50 ms

    def since(self, start):
        """(time at the block's end, RMS) of every whole block after start."""
        with self.lock:
            per_block = self.block * self.channels
            whole = len(self.samples) // per_block
            for index in range(len(self.rms), whole):
                block = self.samples[index * per_block:(index + 1) * per_block]
                self.rms.append((sum(s * s for s in block) / per_block) ** 0.5)
            first = self.frame_at(start) // self.block
            return [(self.time_of((i + 1) * self.block), self.rms[i]) for i in range(first, whole)]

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

    def wait_sound(self, start, limit=SOUND_LIMIT, loud=LOUD):
        return self.wait_level(start, limit, lambda rms: rms > loud, "sound")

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

    # -- single samples, for timing to the millisecond

    def peaks(self, begin, end):
        """The louder channel's absolute value of every frame between two times."""
        with self.lock:
            raw = self.samples[self.channels * self.frame_at(begin):self.channels * self.frame_at(end)]
        if self.channels == 1:
            return [abs(v) for v in raw]
        return [max(abs(v) for v in raw[i:i + self.channels]) for i in range(0, len(raw), self.channels)]

    def first_sound(self, after, limit):
        """Time of the first audible sample heard after `after`."""
        deadline = time.monotonic() + limit
        index = None
        while True:
            with self.lock:
                if index is None:
                    index = self.channels * self.frame_at(after)
                samples, end = self.samples, len(self.samples)
                while index < end:
                    if abs(samples[index]) > AUDIBLE:
                        return self.time_of(index // self.channels)
                    index += 1
            if time.monotonic() > deadline:
                raise Failure(f"no sound within {limit} s")
            time.sleep(0.01)

    def segments(self, begin, end, split=0.01, shortest=0.05):
        """(first, last) audible sample times of the stretches of sound
        between two times; a silence of `split` seconds separates them, and
        a stretch shorter than `shortest` (a fading tail crossing the
        threshold) belongs to the one before."""
        offset = self.frame_at(begin)
        out, first, last = [], None, None
        gap = int(split * self.rate)
        for i, peak in enumerate(self.peaks(begin, end)):
            if peak > AUDIBLE:
                if first is None:
                    first = i
                elif i - last > gap:
                    out.append((first, last))
                    first = i
                last = i
        if first is not None:
            out.append((first, last))
        merged = []
        for a, b in out:
            if merged and b - a < shortest * self.rate:
                merged[-1] = (merged[-1][0], b)
            else:
                merged.append((a, b))
        return [(self.time_of(offset + a), self.time_of(offset + b)) for a, b in merged]

    def rounds(self, begin, end, loud=1000, block=0.001):
        """Rounds of a piece played over and over, each starting with a loud
        attack: (first audible sample, last audible sample before the next
        round, the next round's first audible sample) for every round but
        the last. A new round can start before the last one's tail has gone
        from the sink (its gap is then 0), so rounds are told apart by their
        attacks, not by silences: levels are taken per block of 1 ms."""
        first = self.frame_at(begin)
        peaks = self.peaks(begin, end)
        size = int(block * self.rate)
        levels = [max(peaks[i:i + size]) for i in range(0, len(peaks) - size + 1, size)]
        at = lambda b: self.time_of(first + b * size)
        # An attack: a loud block after 100 ms of blocks under the loud level.
        quiet_run = int(0.1 / block)
        attacks, calm = [], quiet_run
        for b, level in enumerate(levels):
            if level > loud and calm >= quiet_run:
                attacks.append(b)
            calm = 0 if level > loud else calm + 1
        starts = []
        for a in attacks:  # back from the attack to the start of its sound
            b = a
            while b > 0 and levels[b - 1] > AUDIBLE:
                b -= 1
            starts.append(b)
        out = []
        for (start, attack), next_start in zip(zip(starts, attacks), starts[1:]):
            last = next_start - 1
            while last > attack and levels[last] <= AUDIBLE:
                last -= 1
            gap_end = next_start if last < next_start - 1 else last + 1
            out.append((at(start), at(last + 1), at(gap_end)))
        return out
