# SPDX-License-Identifier: MIT
"""The desktop's media keys: the Play/Pause key, as a desktop sends it over
the session bus (MPRIS), starts the selected piece and stops it again."""

import os
import re
import shutil
import subprocess
import time

from harness import PLAY, Failure, Skipped, case, check, log
from player_cases import LONG_PIECE, SILENCE_LIMIT, write_pieces

SERVICE = "org.mpris.MediaPlayer2.quaverly"
OBJECT = "/org/mpris/MediaPlayer2"
PLAYER = "org.mpris.MediaPlayer2.Player"
BUS_LIMIT = 10.0  # program start to its name on the bus


def start_bus(session):
    """A private session bus for the program and for dbus-send."""
    if not shutil.which("dbus-daemon") or not shutil.which("dbus-send"):
        raise Skipped("dbus-daemon and dbus-send are needed (Debian package dbus)")
    # Its socket goes in the session's folder, which close() removes.
    daemon = session.spawn(["dbus-daemon", "--session", "--nofork", "--print-address=1",
                            f"--address=unix:dir={session.tmp}"],
                           stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    address = daemon.stdout.readline().decode().strip()
    check(address.startswith("unix:"), f"dbus-daemon gave no address ({address!r})")
    log(f"session bus at {address}")
    return address


def dbus_send(address, *args, reply=True):
    argv = ["dbus-send", f"--bus={address}", "--reply-timeout=5000"]
    argv += ["--print-reply"] if reply else []
    result = subprocess.run(argv + list(args), capture_output=True, text=True, timeout=30)
    if result.returncode != 0:
        raise Failure(f"dbus-send {' '.join(args)}: {result.stderr.strip()}")
    return result.stdout


def wait_name(address):
    deadline = time.monotonic() + BUS_LIMIT
    while time.monotonic() < deadline:
        owned = dbus_send(address, "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                          "org.freedesktop.DBus.NameHasOwner", f"string:{SERVICE}")
        if "boolean true" in owned:
            return
        time.sleep(0.2)
    raise Failure(f"{SERVICE} not on the session bus within {BUS_LIMIT} s")


def player_property(address, name):
    return dbus_send(address, f"--dest={SERVICE}", OBJECT, "org.freedesktop.DBus.Properties.Get",
                     f"string:{PLAYER}", f"string:{name}")


def wait_length(address, limit=5.0):
    """The piece's length in the metadata, in seconds, once the device has read it."""
    deadline = time.monotonic() + limit
    while True:
        metadata = player_property(address, "Metadata")
        found = re.search(r'"mpris:length"\s+variant\s+int64 (\d+)', metadata)
        if found:
            return int(found.group(1)) / 1e6
        if time.monotonic() > deadline:
            raise Failure(f"no mpris:length within {limit} s of playing: {metadata}")
        time.sleep(0.2)


def play_pause(address):
    # Sent the way a desktop sends a key press: no waiting for an answer.
    dbus_send(address, f"--dest={SERVICE}", "--type=method_call", OBJECT, f"{PLAYER}.PlayPause",
              reply=False)


def start_on_bus(session, args, **env):
    """The program in a folder of pieces on a private session bus, at rest
    and named on the bus; the bus's address and the window."""
    address = start_bus(session)
    folder = os.path.join(session.tmp, "pieces")
    write_pieces(folder, LONG_PIECE)
    window = session.start_program(args.program, folder,
                                   env=session.client_env(DBUS_SESSION_BUS_ADDRESS=address, **env))
    window.wait_at_rest(what="at start")
    wait_name(address)
    return address, window


@case("media_keys")
def case_media_keys(session, args):
    address, window = start_on_bus(session, args)
    window.select_first_piece()

    pressed = time.monotonic()
    play_pause(address)
    sounded = session.recorder.wait_sound(pressed)
    log(f"sound {sounded - pressed:.2f} s after PlayPause")
    window.wait_playing(what="after PlayPause")
    status = player_property(address, "PlaybackStatus")
    check('"Playing"' in status, f"PlaybackStatus while playing: {status}")
    metadata = player_property(address, "Metadata")
    check('"a piece"' in metadata, f"Metadata while playing names no piece: {metadata}")
    length = wait_length(address)
    log(f"mpris:length {length:.3f} s")
    check(abs(length - 60) < 0.5, f"mpris:length {length:.3f} s for a piece of 60 s")

    time.sleep(1.0)
    pressed = time.monotonic()
    play_pause(address)
    quiet = session.recorder.wait_silence(pressed, SILENCE_LIMIT)
    log(f"silent {quiet - pressed:.2f} s after the second PlayPause")
    window.wait_at_rest(what="after the second PlayPause")
    session.recorder.expect_silence(quiet, 2.0, "after the second PlayPause")
    status = player_property(address, "PlaybackStatus")
    check('"Stopped"' in status, f"PlaybackStatus at rest: {status}")
    errors = session.stderr()
    check(not errors, f"printed on stderr: {errors}")


# ---------------------------------------------------------------- read by the desktop's own clients

def playerctl(address, *args):
    """playerctl, the client desktop scripts and widgets use, on the private bus."""
    if not shutil.which("playerctl"):
        raise Skipped("playerctl is needed (Debian package playerctl)")
    result = subprocess.run(["playerctl", "--player=quaverly", *args], capture_output=True, text=True, timeout=30,
                            env=dict(os.environ, DBUS_SESSION_BUS_ADDRESS=address))
    return result.returncode, result.stdout.strip(), result.stderr.strip()


@case("media_controls_at_rest")
def case_media_controls_at_rest(session, args):
    """A desktop widget shows the selected piece before anything plays."""
    address, window = start_on_bus(session, args)
    window.select_first_piece()
    deadline = time.monotonic() + 5
    while True:
        status, title, errors = playerctl(address, "metadata", "xesam:title")
        if status == 0 and title == "a piece":
            break
        check(time.monotonic() < deadline, f"playerctl metadata xesam:title at rest: {status} {title!r} {errors}")
        time.sleep(0.2)
    status, url, _ = playerctl(address, "metadata", "xesam:url")
    check(url.endswith("/pieces/a%20piece.mid"), f"xesam:url at rest: {url!r}")
    status, playing, _ = playerctl(address, "status")
    check(playing == "Stopped", f"playerctl status at rest: {playing!r}")


@case("media_controls_nothing_plays")
def case_media_controls_nothing_plays(session, args):
    """No sound output at all and Repeat on: the window restarts the piece on
    every tick, and the desktop is not told of each restart."""
    if not shutil.which("dbus-monitor"):
        raise Skipped("dbus-monitor is needed (Debian package dbus)")
    # No sound server on the socket named, and none of FluidSynth's outputs.
    address, window = start_on_bus(session, args,
                                   PULSE_SERVER="unix:" + os.path.join(session.tmp, "no-server"),
                                   ALSA_CONFIG_PATH=os.path.join(session.tmp, "no-alsa.conf"),
                                   JACK_NO_START_SERVER="1", SDL_AUDIODRIVER="none")
    window.repeat(True)
    window.select_first_piece()
    monitor = session.spawn(["dbus-monitor", f"--address={address}",
                             "type='signal',interface='org.freedesktop.DBus.Properties',"
                             "member='PropertiesChanged',path='/org/mpris/MediaPlayer2'"],
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    time.sleep(1.0)  # the monitor is listening
    window.click(PLAY)
    window.wait_playing(what="after Play, as the window restarts the piece")
    statuses = set()
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        statuses.add(playerctl(address, "status")[1])
        time.sleep(0.5)
    monitor.terminate()
    told = monitor.communicate(timeout=10)[0]
    signals = told.count("member=PropertiesChanged")
    log(f"{signals} PropertiesChanged in 10 s; statuses seen: {sorted(statuses)}")
    check(signals <= 3, f"{signals} PropertiesChanged in 10 s while nothing could play:\n{told[-2000:]}")
    check("Playing" not in statuses, f"the desktop was told Playing while nothing played: {sorted(statuses)}")
    can_play = player_property(address, "CanPlay")
    check("boolean false" in can_play, f"CanPlay while nothing can play: {can_play}")
    # The player is still where it was left: the window still restarts.
    window.wait_playing(what="10 s on")
