# SPDX-License-Identifier: MIT
"""What xdotool cannot do, straight through libX11: a window manager's close
request, and the moment a window is mapped."""

import ctypes
import select
import time

from .base import Failure, check


def _library():
    x = ctypes.CDLL("libX11.so.6")
    x.XOpenDisplay.restype = ctypes.c_void_p
    x.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x.XCloseDisplay.argtypes = [ctypes.c_void_p]
    x.XInternAtom.restype = ctypes.c_ulong
    x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.c_void_p]
    x.XFlush.argtypes = [ctypes.c_void_p]
    x.XDefaultRootWindow.restype = ctypes.c_ulong
    x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
    x.XSelectInput.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_long]
    x.XPending.argtypes = [ctypes.c_void_p]
    x.XNextEvent.argtypes = [ctypes.c_void_p, ctypes.c_void_p]
    x.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
    x.XConnectionNumber.argtypes = [ctypes.c_void_p]
    return x


def send_delete_window(display_name, window):
    """A WM_DELETE_WINDOW message of the WM_PROTOCOLS kind, as a window
    manager sends when the user clicks the close button."""
    xlib = _library()

    class ClientMessage(ctypes.Structure):
        _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong),
                    ("send_event", ctypes.c_int), ("display", ctypes.c_void_p),
                    ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                    ("format", ctypes.c_int), ("data", ctypes.c_long * 5)]

    class Event(ctypes.Union):  # XEvent: 24 longs
        _fields_ = [("message", ClientMessage), ("pad", ctypes.c_long * 24)]

    display = xlib.XOpenDisplay(display_name.encode())
    check(display, f"cannot open display {display_name}")
    try:
        event = Event()
        event.message.type = 33  # ClientMessage
        event.message.send_event = 1
        event.message.display = display
        event.message.window = window
        event.message.message_type = xlib.XInternAtom(display, b"WM_PROTOCOLS", 0)
        event.message.format = 32
        event.message.data[0] = xlib.XInternAtom(display, b"WM_DELETE_WINDOW", 0)
        event.message.data[1] = 0  # CurrentTime
        check(xlib.XSendEvent(display, window, 0, 0, ctypes.byref(event)) != 0, "XSendEvent failed")
        xlib.XFlush(display)
    finally:
        xlib.XCloseDisplay(display)


class MapWatch:
    """Sees a top-level window being mapped on the X server."""

    def __init__(self, display):
        self.x = _library()
        self.display = self.x.XOpenDisplay(display.encode())
        if not self.display:
            raise Failure("cannot open the X display")
        root = self.x.XDefaultRootWindow(self.display)
        self.x.XSelectInput(self.display, root, 1 << 19)  # SubstructureNotifyMask
        self.x.XSync(self.display, 0)
        self.fd = self.x.XConnectionNumber(self.display)
        self.event = (ctypes.c_long * 24)()

    def drain(self):
        self.x.XSync(self.display, 0)
        while self.x.XPending(self.display):
            self.x.XNextEvent(self.display, ctypes.byref(self.event))

    def wait_map(self, limit):
        """The time the next window is mapped."""
        deadline = time.monotonic() + limit
        while True:
            while self.x.XPending(self.display):
                self.x.XNextEvent(self.display, ctypes.byref(self.event))
                if ctypes.cast(self.event, ctypes.POINTER(ctypes.c_int))[0] == 19:  # MapNotify
                    return time.monotonic()
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                raise Failure("no window shown")
            select.select([self.fd], [], [], remaining)
