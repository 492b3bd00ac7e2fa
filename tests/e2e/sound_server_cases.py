# SPDX-License-Identifier: MIT
"""The sound server while a piece plays: what only pauses or moves the
music (another output chosen, a sink suspended, a server stopped for a
while) goes on playing; a server that goes away is told once, and the piece
plays again once a server is back."""

import os
import shutil
import subprocess
import time

from harness import LOUD, PLAY, SOUND_LIMIT, STOP, Recorder, Skipped, case, check, log
from media_controls_cases import start_bus
from player_cases import LONG_PIECE, play, start_with, write_pieces

# The server's death to the window seen at rest: the device hears it at
# once, the window at its next tick, and reading the buttons from
# screenshots takes up to half a second more; the rest is room for a
# loaded machine.
NOTICE_LIMIT = 3.0
# A new server to the piece sounding again with repeat on: outputs are
# probed again at most once a second, the window retries every tick, and a
# new stream may take most of a second to start.
COMEBACK_LIMIT = 6.0
# Another output chosen, or a sink or server back, to the music heard there.
RESUME_LIMIT = 1.5 if not os.environ.get("QUAVERLY_SANITIZER") else 5.0
# How long the output pauses: longer than any guard against a lost output
# may wait.
PAUSE = 3.0


def playing(session, args):
    """The program playing the long piece, its window at Playing."""
    window = start_with(session, args, LONG_PIECE)
    window.select_first_piece()
    play(session, window)
    return window


def plays_on(session, window, recorder, since, what, quiet=True):
    """The music heard on recorder within RESUME_LIMIT of since, and still
    two seconds later, the window Playing throughout; quiet: nothing on
    standard error."""
    sounded = recorder.wait_sound(since, RESUME_LIMIT + 1.0)
    log(f"{what}: sound {sounded - since:.2f} s later")
    check(sounded - since <= RESUME_LIMIT, f"{what}: the music came back {sounded - since:.2f} s later")
    time.sleep(2.0)
    recorder.wait_sound(time.monotonic() - 0.5, 1.0)
    window.wait_playing(what=what)
    if quiet:
        check(session.stderr() == "", f"{what}: standard error: {session.stderr()}")


@case("output_switched")
def case_output_switched(session, args):
    # What the desktop's sound settings do when the user picks headphones.
    window = playing(session, args)
    # The mixer shows the stream under the piece's name.
    streams = session.pactl("list", "sink-inputs")
    check('media.name = "a piece"' in streams, f"the stream is not named after the piece: {streams}")
    session.add_sink("headphones")
    headphones = Recorder(session, *session.recording, sink="headphones")
    switched = time.monotonic()
    session.pactl("set-default-sink", "headphones")
    plays_on(session, window, headphones, switched, "on the output chosen while playing")
    headphones.stop()


@case("sink_suspended")
def case_sink_suspended(session, args):
    window = playing(session, args)
    session.pactl("suspend-sink", session.SINK, "1")
    time.sleep(PAUSE)
    window.wait_playing(what="while the sink is suspended")
    session.pactl("suspend-sink", session.SINK, "0")
    resumed = time.monotonic()
    session.restart_recorder()
    plays_on(session, window, session.recorder, resumed, "once the sink is back")


@case("server_paused")
def case_server_paused(session, args):
    window = playing(session, args)
    session.pause_server(PAUSE)
    resumed = time.monotonic()
    plays_on(session, window, session.recorder, resumed, "once the server goes on")


def count_notices(session, address):
    """Notifications sent on the bus from now on: a callable giving their
    summaries and bodies so far."""
    if not shutil.which("dbus-monitor"):
        raise Skipped("dbus-monitor is needed (Debian package dbus-bin)")
    path = os.path.join(session.tmp, "notices.log")
    # Line-buffered: it writes to a file.
    session.spawn(["stdbuf", "-oL", "dbus-monitor", "--address", address,
                   "type='method_call',interface='org.freedesktop.Notifications',member='Notify'"],
                  stdout=open(path, "wb"), stderr=subprocess.DEVNULL)
    time.sleep(0.5)
    return lambda: open(path, errors="replace").read().count("member=Notify")


@case("sound_server_killed")
def case_sound_server_killed(session, args):
    # A real notification server on a bus of the session's own.
    if not shutil.which("dunst"):
        raise Skipped("dunst is needed (Debian package dunst)")
    address = start_bus(session)
    session.spawn(["dunst"], env=dict(session.client_env(), DBUS_SESSION_BUS_ADDRESS=address),
                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    notices = count_notices(session, address)
    folder = os.path.join(session.tmp, "pieces")
    write_pieces(folder, LONG_PIECE)
    window = session.start_program(args.program, folder,
                                   env=session.client_env(DBUS_SESSION_BUS_ADDRESS=address))
    window.wait_at_rest(what="at start")
    window.select_first_piece()

    # Repeat off: the window comes to rest, and Play sounds once a server
    # is back.
    play(session, window)
    time.sleep(0.5)
    killed = time.monotonic()
    session.kill_pulse()
    rest = window.wait_at_rest(NOTICE_LIMIT + 2.0, "after the sound server died")
    log(f"at rest {rest - killed:.2f} s after the sound server died")
    check(rest - killed <= NOTICE_LIMIT, f"the window came to rest {rest - killed:.2f} s after the server died")
    session.restart_pulse()
    play(session, window)

    # Repeat on: the window keeps playing while no server answers, and the
    # piece starts again by itself once one does.
    window.repeat(True)
    time.sleep(0.5)
    session.kill_pulse()
    time.sleep(2.0)
    window.wait_playing(what="with repeat on and no sound server")
    back = time.monotonic()
    session.restart_pulse()
    sounded = session.recorder.wait_sound(back, COMEBACK_LIMIT)
    log(f"sounded again {sounded - back:.2f} s after the server came back")
    window.wait_playing(what="repeating after the server came back")

    # Said once, with the server's reason, on standard error and in one
    # notification, and nothing else there (ALSA and JACK are probed too
    # and kept quiet).
    lines = session.stderr().splitlines()
    log(f"standard error: {lines}")
    check(len(lines) == 1 and "sound output" in lines[0] and "(" in lines[0], f"standard error: {lines}")
    check(notices() == 1, f"{notices()} notifications")


# The server answering to the piece heard on the player's own stream; the
# margin is the recording's own 50 ms blocks and latency.
ANSWER_LIMIT = 0.5 if not os.environ.get("QUAVERLY_SANITIZER") else 1.5
ANSWER_MARGIN = 0.1
# How long a waiting stream goes untold, and a little more.
TOLD_AFTER = 3.0 + 1.5


def with_notices(session, args):
    """The program on a session bus with a real notification server, the
    long piece selected: (window, a callable counting notifications)."""
    if not shutil.which("dunst"):
        raise Skipped("dunst is needed (Debian package dunst)")
    address = start_bus(session)
    session.spawn(["dunst"], env=dict(session.client_env(), DBUS_SESSION_BUS_ADDRESS=address),
                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    notices = count_notices(session, address)
    folder = os.path.join(session.tmp, "pieces")
    write_pieces(folder, LONG_PIECE)
    window = session.start_program(args.program, folder,
                                   env=session.client_env(DBUS_SESSION_BUS_ADDRESS=address))
    window.wait_at_rest(what="at start")
    window.select_first_piece()
    return window, notices


def play_while_stopped(session, window, seconds):
    """Play clicked while the server answers nothing, which it does again
    `seconds` later: the window Playing throughout, and the piece heard
    within ANSWER_LIMIT of the server answering."""
    session.stop_server()
    window.click(PLAY)
    time.sleep(seconds)
    window.wait_playing(what=f"{seconds} s into a stopped server")
    answered = time.monotonic()
    session.resume_server(new_recorder=False)
    time.sleep(1.0)
    # The stop's gap, where the sink did not make up for it: the sound's
    # times come out that much early, and silence comes before it.
    lag = max(0.0, session.recorder.lag())
    sounded = session.recorder.wait_sound(answered - lag, SOUND_LIMIT) + lag
    log(f"Play during a {seconds} s stop: sound {sounded - answered:.2f} s after the server answered "
        f"(the recording's lag {lag:.2f} s counted in)")
    check(sounded - answered <= ANSWER_LIMIT + ANSWER_MARGIN,
          f"the piece sounded {sounded - answered:.2f} s after the server answered")
    streams = session.pactl("list", "sink-inputs")
    check('media.name = "a piece"' in streams, f"not on the player's own stream, under its name: {streams}")


@case("server_busy_at_play")
def case_server_busy_at_play(session, args):
    window, notices = with_notices(session, args)
    # Once through as usual, so the SoundFont's loading is not timed below.
    play(session, window)
    window.click(STOP)
    window.wait_at_rest(what="after Stop")
    # A short spell: nothing told.
    play_while_stopped(session, window, 1.5)
    check(session.stderr() == "" and notices() == 0,
          f"a short wait was told: {session.stderr()!r}, {notices()} notifications")
    window.click(STOP)
    window.wait_at_rest(what="after Stop")
    # A long one: told once, in so many words, and the piece plays on
    # through what only pauses it afterwards.
    play_while_stopped(session, window, 12.0)
    session.pause_server(8.0)
    plays_on(session, window, session.recorder, time.monotonic(), "after an 8 s stop", quiet=False)
    session.pactl("suspend-sink", session.SINK, "1")
    time.sleep(10.0)
    window.wait_playing(what="while the sink is suspended")
    session.pactl("suspend-sink", session.SINK, "0")
    resumed = time.monotonic()
    session.restart_recorder()
    plays_on(session, window, session.recorder, resumed, "after a 10 s suspend", quiet=False)
    lines = session.stderr().splitlines()
    log(f"standard error: {lines}")
    check(len(lines) == 1 and "does not answer" in lines[0], f"standard error: {lines}")
    check(notices() == 1, f"{notices()} notifications")


@case("suspended_at_play")
def case_suspended_at_play(session, args):
    # A sink suspended when Play comes: the stream waits on it, untold, and
    # follows when it is moved to another output meanwhile.
    window, notices = with_notices(session, args)
    session.add_sink("headphones")
    headphones = Recorder(session, *session.recording, sink="headphones")
    session.pactl("suspend-sink", session.SINK, "1")
    window.click(PLAY)
    time.sleep(TOLD_AFTER)
    window.wait_playing(what="on a suspended sink")
    stream = session.pactl("list", "short", "sink-inputs").split()[0]
    moved = time.monotonic()
    session.pactl("move-sink-input", stream, "headphones")
    plays_on(session, window, headphones, moved, "moved to another output while it waited")
    headphones.stop()
    check(notices() == 0, f"{notices()} notifications")


@case("corked_at_play")
def case_corked_at_play(session, args):
    # A call going on when Play comes: the server corks the music's stream
    # at once, which waits untold and plays once the call ends.
    if session.sound_server != "pulseaudio":
        raise Skipped("role-based corking is PulseAudio's module-role-cork")
    window, notices = with_notices(session, args)
    session.pactl("load-module", "module-role-cork", "trigger_roles=phone", "cork_roles=music")
    call = session.spawn(["pacat", "--server", session.pulse, "--playback", "--property=media.role=phone",
                          "/dev/zero"], env=session.pulse_env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(1.0)
    window.click(PLAY)
    time.sleep(TOLD_AFTER)
    window.wait_playing(what="corked by a call")
    during = max((rms for _, rms in session.recorder.since(time.monotonic() - TOLD_AFTER + 1.0)), default=0)
    check(during < LOUD, f"the music sounded during the call (RMS {during:.0f})")
    call.kill()
    call.wait()
    ended = time.monotonic()
    plays_on(session, window, session.recorder, ended, "once the call ended")
    check(notices() == 0, f"{notices()} notifications")


@case("no_session_manager")
def case_no_session_manager(session, args):
    # PipeWire with no session manager links new streams to nothing: told
    # once, the piece left playing until Stop.
    if session.sound_server != "pipewire":
        raise Skipped("a session manager is PipeWire's")
    window, notices = with_notices(session, args)
    session.stop_session_manager()
    clicked = time.monotonic()
    window.click(PLAY)
    deadline = clicked + TOLD_AFTER + 2.0
    while "no sound output" not in session.stderr() and time.monotonic() < deadline:
        time.sleep(0.1)
    lines = session.stderr().splitlines()
    log(f"told {time.monotonic() - clicked:.1f} s after Play: {lines}")
    check(len(lines) == 1 and "no sound output" in lines[0], f"standard error: {lines}")
    time.sleep(2.0)
    window.wait_playing(what="with the stream linked nowhere")
    check(notices() == 1 and len(session.stderr().splitlines()) == 1,
          f"told {notices()} times: {session.stderr()!r}")
    window.click(STOP)
    window.wait_at_rest(what="after Stop")
