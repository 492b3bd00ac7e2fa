# SPDX-License-Identifier: MIT
"""The pieces and folders the benchmarks play and list, written afresh by
each run."""

import os
import shutil

from harness import midi
from settings import DIVISION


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
    """`notes` notes, as the "black MIDI" genre writes them: many tracks
    (sixteen unless told), each striking a note on every tick and releasing
    it on the next (note-on with velocity 0), all under one running status:
    six bytes a note, about 15,000 notes a second a track."""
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




def shaped_pieces():
    """Pieces whose loudness changes as they go, as real music does, for the
    level measure: name -> bytes. A piece played as soon as it is selected
    must start at the level its whole gives it, not its first bars'."""
    def line(channel, program, notes):
        """notes: (start beat, length in beats, key, velocity); the program
        chosen just before the first."""
        events = [(max(0, int(notes[0][0] * DIVISION) - 1), bytes([0xC0 | channel, program]))]
        for start, length, key, velocity in notes:
            t = int(start * DIVISION)
            events += [(t, bytes([0x90 | channel, key, velocity])),
                       (t + max(1, int(length * DIVISION) - 10), bytes([0x80 | channel, key, 0]))]
        return midi.track(events)

    scale = [60, 62, 64, 65, 67, 69, 71, 72]
    pieces = {}
    # Three minutes of piano growing from pianissimo to fortissimo.
    beats = 360
    pieces["crescendo"] = smf([tempo_track(), line(0, 0, [(b, 1, scale[b % 8], 15 + b * 110 // beats)
                                                             for b in range(beats)])])
    # Thirty seconds of soft strings, then two and a half minutes of a full band.
    intro = line(0, 48, [(b * 4, 4, k, 30) for b in range(15) for k in (48, 55, 64)])
    band = midi.smf([tempo_track()] + [_shift(t, 60 * DIVISION) for t in _tracks_of(dense_piece(150))[1:]] + [intro],
                    fmt=1)
    pieces["quiet intro"] = band
    # Twenty seconds of a full band, then a flute alone, softly, for two minutes.
    outro = line(0, 73, [(40 + b, 1, scale[(b * 3) % 8] + 12, 40) for b in range(240)])
    pieces["loud opening"] = midi.smf([tempo_track()] + _tracks_of(dense_piece(20))[1:] + [outro], fmt=1)
    # Four minutes of slow string chords.
    pieces["pads"] = smf([tempo_track(), line(0, 48, [(b * 8, 8, k, 64) for b in range(60) for k in (48, 52, 55, 60)])])
    # Two minutes of single piano notes, struck every two seconds.
    pieces["sparse"] = smf([tempo_track(), line(0, 0, [(b * 4, 0.5, scale[b % 8], 90) for b in range(60)])])
    return pieces


def _tracks_of(data):
    """The MTrk chunks of a Standard MIDI File, whole."""
    out, at = [], 14
    while at + 8 <= len(data):
        length = int.from_bytes(data[at + 4:at + 8], "big")
        out.append(data[at:at + 8 + length])
        at += 8 + length
    return out


def _shift(chunk, ticks):
    """An MTrk chunk whose events all come `ticks` later."""
    body = chunk[8:]
    # The first delta time, as a variable-length number.
    value, at = 0, 0
    while True:
        byte = body[at]
        value = (value << 7) | (byte & 0x7F)
        at += 1
        if byte < 0x80:
            break
    value += ticks
    encoded = [value & 0x7F]
    value >>= 7
    while value:
        encoded.insert(0, (value & 0x7F) | 0x80)
        value >>= 7
    body = bytes(encoded) + body[at:]
    return midi.chunk(b"MTrk", body)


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


if __name__ == "__main__":
    import sys
    # fixtures.py shaped FOLDER: writes the shaped pieces there, for render_bench.
    if len(sys.argv) == 3 and sys.argv[1] == "shaped":
        for name, data in shaped_pieces().items():
            write(os.path.join(sys.argv[2], name + ".mid"), data)
