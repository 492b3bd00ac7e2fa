# SPDX-License-Identifier: MIT
"""What a screen reader reads of the window, through the desktop's
accessibility bus (AT-SPI) and pyatspi, the library screen readers use."""

import json
import os
import shutil
import subprocess
import time

from harness import Failure, Skipped, case, check, log
from media_controls_cases import start_bus
from player_cases import LONG_PIECE, write_pieces

# The Debian interpreter, beside which python3-pyatspi installs.
READER_PYTHON = "/usr/bin/python3"
READ_LIMIT = 10.0

# Run in READER_PYTHON: the player's accessible tree as JSON, each object's
# role, name, text (where it offers text) and whether it has the focus.
READER = r"""
import json, sys
import pyatspi

def text_of(obj):
    try:
        text = obj.queryText()
        return text.getText(0, -1)
    except NotImplementedError:
        return None

def walk(obj, out, depth=0):
    if obj is None or depth > 30:
        return
    states = obj.getState()
    out.append({"role": obj.getRoleName(), "name": obj.name, "text": text_of(obj),
                "focused": states.contains(pyatspi.STATE_FOCUSED)})
    for child in obj:
        walk(child, out, depth + 1)

found = []
for app in pyatspi.Registry.getDesktop(0):
    if app is not None and app.name.lower() == "quaverly":
        walk(app, found)
print(json.dumps(found))
"""


def read_tree(address):
    result = subprocess.run([READER_PYTHON, "-c", READER], capture_output=True, text=True, timeout=60,
                            env=dict(os.environ, DBUS_SESSION_BUS_ADDRESS=address))
    if result.returncode != 0:
        raise Failure(f"pyatspi could not read the tree: {result.stderr.strip()[-1500:]}")
    return json.loads(result.stdout or "[]")


def wait_for(address, what, test):
    deadline = time.monotonic() + READ_LIMIT
    while True:
        tree = read_tree(address)
        found = [node for node in tree if test(node)]
        if found:
            return found[0]
        if time.monotonic() > deadline:
            raise Failure(f"{what} not found in the accessible tree within {READ_LIMIT} s: "
                          f"{json.dumps(tree)[:3000]}")
        time.sleep(0.5)


@case("screen_reader")
def case_screen_reader(session, args):
    if not os.access(READER_PYTHON, os.X_OK) or subprocess.run(
            [READER_PYTHON, "-c", "import pyatspi"], capture_output=True).returncode != 0:
        raise Skipped("pyatspi is needed (Debian package python3-pyatspi)")
    if not shutil.which("dbus-daemon"):
        raise Skipped("dbus-daemon is needed (Debian package dbus)")
    address = start_bus(session)
    folder = os.path.join(session.tmp, "pieces")
    write_pieces(folder, LONG_PIECE)
    # The accessibility bus starts on the session bus when asked for;
    # screen readers switch the bridge on, here the environment does.
    window = session.start_program(args.program, folder, env=session.client_env(
        DBUS_SESSION_BUS_ADDRESS=address, QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1", NO_AT_BRIDGE="0"))
    window.wait_at_rest(what="at start")

    drives = wait_for(address, "the drive list", lambda n: n["role"] == "combo box" and n["name"] == "Drives")
    log(f"drive list read as {drives}")
    # The volume shown: its mount point, after its name where it has one.
    check(drives["text"] and "/" in drives["text"], f"the drive list's value as read: {drives['text']!r}")

    # From the file list: Tab to Play, Space; the focus is then on Stop.
    window.select_first_piece()
    session.keys("Tab", "space")
    window.wait_playing(what="after Space on Play")
    focused = wait_for(address, "the focused object", lambda n: n["focused"] and n["role"] == "push button")
    check(focused["name"] == "Stop", f"after Space on Play the focus is on {focused['name']!r}, not Stop")
    session.keys("space")
    window.wait_at_rest(what="after Space on Stop")
    focused = wait_for(address, "the focused Play", lambda n: n["focused"] and n["name"] == "Play")
    log(f"focus back on {focused['name']}")
