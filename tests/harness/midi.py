# SPDX-License-Identifier: MIT
"""Standard MIDI files written from lists of (absolute tick, message bytes).

    from harness import midi
    events = midi.tempo(120) + midi.notes(0, 19, [((60, 64, 67), 4)])
    data = midi.smf([midi.track(events)])
"""

import struct

DIVISION = 480  # ticks per quarter note


def var_len(value):
    """A variable-length quantity: seven bits a byte, high bit set on all but the last."""
    out = [value & 0x7F]
    value >>= 7
    while value:
        out.insert(0, (value & 0x7F) | 0x80)
        value >>= 7
    return bytes(out)


def chunk(kind, body):
    return kind + struct.pack(">I", len(body)) + bytes(body)


def track(events):
    """An MTrk chunk from (absolute tick, message) pairs in any order. Events
    at the same tick keep their order, except that note-offs go first, so a
    note struck again at the tick it ends is not cut short."""
    data = bytearray()
    now = 0
    for tick, message in sorted(events, key=lambda e: (e[0], e[1][0] & 0xF0 != 0x80)):
        data += var_len(tick - now) + message
        now = tick
    data += var_len(0) + b"\xff\x2f\x00"
    return chunk(b"MTrk", data)


def smf(tracks, division=DIVISION, fmt=None):
    """A whole file: format 0 for one track, 1 for more, unless fmt says."""
    if fmt is None:
        fmt = 1 if len(tracks) > 1 else 0
    return chunk(b"MThd", struct.pack(">HHH", fmt, len(tracks), division)) + b"".join(tracks)


def tempo(bpm):
    """A tempo event at tick 0."""
    micros = int(60_000_000 / bpm)
    return [(0, b"\xff\x51\x03" + micros.to_bytes(3, "big"))]


def notes(channel, program, melody, start=0, velocity=90, division=DIVISION):
    """A program change, then the melody: pairs of (a key, a tuple of keys
    for a chord or None for a rest; length in quarter notes), each note
    released 10 ticks before the next begins."""
    events = [(start, bytes([0xC0 | channel, program]))]
    tick = start
    for key, quarters in melody:
        length = int(quarters * division)
        keys = key if isinstance(key, (list, tuple)) else ([] if key is None else [key])
        for k in keys:
            events.append((tick, bytes([0x90 | channel, k, velocity])))
            events.append((tick + length - 10, bytes([0x80 | channel, k, 0])))
        tick += length
    return events


def write(path, data):
    with open(path, "wb") as out:
        out.write(data)
