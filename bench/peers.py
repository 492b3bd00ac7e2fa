# SPDX-License-Identifier: MIT
"""The other players the benchmarks measure the player against."""

import os
import pwd
import shutil
import subprocess

from settings import SOUNDFONT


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
