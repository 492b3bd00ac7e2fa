# SPDX-License-Identifier: MIT
"""What every part of the benchmark suite shares: the SoundFont, the sound
server's rate, the player's audio thread and the window's tick."""

from harness import midi


SOUNDFONT = "/usr/share/sounds/sf2/FluidR3_GM.sf2"

RATE = 44100
# The player's sound output thread, which wakes once per request of the server.
AUDIO_THREAD = "quaverly-audio"
RECORD_LATENCY_MS = 5
TICK_MS = 100.0
DIVISION = midi.DIVISION
