# SPDX-License-Identifier: MIT
"""The player window on the X server: where its controls are, driving them
as a user would, and what its buttons show."""

import time

from .base import Failure

# Layout of the window, in twips from the top-left corner of the client area.
CLIENT_TWIPS = (3735, 2280)
DRIVE_BOX = (0, 0, 1815, 315)
DIR_BOX = (0, 480, 1815, 1155)
FILE_BOX = (1920, 0, 1815, 1620)
PLAY = (0, 1800, 1335, 375)
STOP = (2400, 1800, 1335, 375)

SCREEN = (1280, 1024)  # the X server's screen, in pixels
STATE_LIMIT = 5.0  # a click to the buttons showing it


class Window:
    def __init__(self, session, window_id):
        self.session = session
        self.id = window_id
        self.refresh()

    def refresh(self):
        shell = self.session.xdotool("getwindowgeometry", "--shell", str(self.id))
        values = dict(line.split("=", 1) for line in shell.splitlines() if "=" in line)
        self.x, self.y = int(values["X"]), int(values["Y"])
        self.width, self.height = int(values["WIDTH"]), int(values["HEIGHT"])
        # The client area is 3735 twips wide; the menu bar sits above it.
        self.scale = self.width / CLIENT_TWIPS[0]
        self.client_top = self.height - round(CLIENT_TWIPS[1] * self.scale)

    def box(self, twips, inset=0.0):
        """Screen rectangle of a control given in twips, shrunk by inset
        (a fraction of each side) to stay clear of its frame."""
        left, top, width, height = (v * self.scale for v in twips)
        return (round(self.x + left + width * inset), round(self.y + self.client_top + top + height * inset),
                round(width * (1 - 2 * inset)), round(height * (1 - 2 * inset)))

    def click(self, twips):
        x, y, w, h = self.box(twips)
        self.session.xdotool("mousemove", "--sync", str(x + w // 2), str(y + h // 2), "click", "1")
        # Away from the controls, so no hover highlight colours a screenshot.
        self.session.xdotool("mousemove", str(SCREEN[0] - 1), str(SCREEN[1] - 1))
        time.sleep(0.1)

    def focus(self):
        self.session.xdotool("windowfocus", "--sync", str(self.id))
        time.sleep(0.2)

    def button_enabled(self, twips, image=None):
        """A caption drawn in the text colour is dark; a disabled one is grey."""
        image = image or self.session.screenshot()
        levels = sorted(image.luminances(self.box(twips, inset=0.2)))
        darkest = levels[len(levels) // 100]
        return darkest < 90, darkest

    def buttons(self):
        image = self.session.screenshot()
        return self.button_enabled(PLAY, image), self.button_enabled(STOP, image)

    def wait_buttons(self, play, stop, limit=STATE_LIMIT, what=""):
        deadline = time.monotonic() + limit
        while True:
            (play_now, play_ink), (stop_now, stop_ink) = self.buttons()
            if play_now == play and stop_now == stop:
                return time.monotonic()
            if time.monotonic() > deadline:
                state = lambda on: "enabled" if on else "grey"
                raise Failure(f"{what}: Play {state(play_now)} (ink {play_ink}), Stop "
                              f"{state(stop_now)} (ink {stop_ink}); expected Play {state(play)}, "
                              f"Stop {state(stop)}")
            time.sleep(0.2)

    def wait_at_rest(self, limit=STATE_LIMIT, what="at rest"):
        return self.wait_buttons(True, False, limit, what)

    def wait_playing(self, limit=STATE_LIMIT, what="playing"):
        return self.wait_buttons(False, True, limit, what)

    def select_first_piece(self):
        """From the drive list, Tab to the file list and select its first row."""
        self.focus()
        self.session.keys("Tab", "Tab", "Down", "Up")

    def repeat(self, on):
        """Options > Repeat > Yes or No, with the keyboard."""
        self.focus()
        self.session.keys("alt+o", "Right", *([] if on else ["Down"]), "Return")
