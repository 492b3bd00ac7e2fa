#!/usr/bin/env python3
"""Writes the example pieces shipped with Quaverly (public domain, CC0).

Run from anywhere: python3 examples/make_examples.py
"""
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests"))

from harness.midi import DIVISION, notes, smf, tempo, track  # noqa: E402


def write(name, tracks):
    with open(os.path.join(HERE, name), "wb") as out:
        out.write(smf(tracks))


C, D, E, F, G, A, B = 60, 62, 64, 65, 67, 69, 71

write("Morning Scale.mid", [track(tempo(120) + notes(0, 0,
      [(k, 0.5) for k in (C, D, E, F, G, A, B, C + 12, B, A, G, F, E, D)] + [(C, 2)]))])

melody = [(E, 1), (G, 1), (G, 1), (F, 1), (A, 1), (A, 1), (G, 1), (E, 1), (C, 1), (D, 3),
          (E, 1), (G, 1), (C + 12, 1), (B, 1), (G, 1), (E, 1), (F, 1), (D, 1), (B - 12, 1), (C, 3)]
bass = []
for root in (48, 53, 55, 55, 48, 52, 53, 48):
    bass += [(root - 12, 1), ([root, root + 4, root + 7], 1), ([root, root + 4, root + 7], 1)]
write("Little Waltz.mid", [track(tempo(150)), track(notes(0, 73, melody)), track(notes(1, 0, bass, velocity=70))])

KICK, SNARE, HAT = 36, 38, 42
groove = []
for bar in range(4):
    base = bar * 4 * DIVISION
    for eighth in range(8):
        tick = base + eighth * DIVISION // 2
        groove.append((tick, bytes([0x99, HAT, 70])))
        groove.append((tick + 100, bytes([0x89, HAT, 0])))
        if eighth in (0, 3, 5):
            groove.append((tick, bytes([0x99, KICK, 110])))
            groove.append((tick + 100, bytes([0x89, KICK, 0])))
        if eighth in (2, 6):
            groove.append((tick, bytes([0x99, SNARE, 100])))
            groove.append((tick + 100, bytes([0x89, SNARE, 0])))
write("Drum Groove.mid", [track(tempo(110) + groove)])

soprano = [(G, 1), (A, 1), (B, 1), (C + 12, 1), (B, 2), (A, 2), (G, 4)]
alto = [(E, 1), (F, 1), (G, 1), (G, 1), (G, 2), (F, 2), (E, 4)]
tenor = [(C, 1), (C, 1), (D, 1), (E, 1), (D, 2), (C, 2), (C, 4)]
bass_line = [(C - 12, 1), (F - 12, 1), (G - 12, 1), (C, 1), (G - 12, 2), (F - 12, 2), (C - 12, 4)]
write("Chorale.mid", [track(tempo(72))] +
      [track(notes(ch, 48, voice, velocity=75)) for ch, voice in enumerate((soprano, alto, tenor, bass_line))])
