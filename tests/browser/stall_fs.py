#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""A FUSE file system for the browser's tests: it shows a folder of this
machine as it is, and stalls the operations that a control file names, for
as long as it names them.

Usage: stall_fs.py BACKING MOUNT CONTROL

CONTROL holds one rule a line:

  OPERATION PATH          while the line is there, that operation on that
                          path (as seen inside the mount, "/" its root, "*"
                          any path; it may hold spaces) waits; removing the
                          line lets it go on
  OPERATION PATH SECONDS  each such call waits that long, then goes on
  caller TID SECONDS      each call made by that thread (of any process)
                          waits that long, then goes on

Operations: getattr, readdir, opendir, statfs, open, read, readlink,
access. Entries come out of readdir without their kind, so a reader has to
stat each one, as on many FUSE and network file systems. Calls of a
thread stalled by a "caller" rule are written, one a line, to CONTROL.seen.

Runs in the foreground until unmounted. Needs /dev/fuse and fusermount;
Debian's python3-fusepy (the module "fusepy").
"""

import ctypes
import errno
import os
import signal
import sys
import time

sys.path.append("/usr/lib/python3/dist-packages")  # Debian's module, also under another Python
from fusepy import FUSE, FuseOSError, Operations, fuse_get_context  # noqa: E402


class StallingMirror(Operations):
    def __init__(self, backing, control):
        self.backing = backing
        self.control = control

    def _rules(self):
        try:
            with open(self.control) as rules:
                return [self._rule(line) for line in rules.read().split("\n") if line]
        except OSError:
            return []

    @staticmethod
    def _rule(line):
        """[first word, path, seconds if given]: a path may hold spaces."""
        fields = line.split(" ")
        try:
            float(fields[-1])
            timed = len(fields) > 2
        except ValueError:
            timed = False
        middle = fields[1:-1] if timed else fields[1:]
        return [fields[0], " ".join(middle)] + ([fields[-1]] if timed else [])

    def _stall(self, operation, path):
        caller = str(fuse_get_context()[2])
        waited = False
        for rule in self._rules():
            if len(rule) == 3 and rule[0] == "caller" and rule[1] == caller:
                with open(self.control + ".seen", "a") as seen:
                    seen.write(f"{caller} {operation} {path}\n")
                time.sleep(float(rule[2]))
                waited = True
            elif len(rule) == 3 and rule[0] == operation and rule[1] in (path, "*"):
                time.sleep(float(rule[2]))
                waited = True
        if waited:
            return
        while any(len(rule) == 2 and rule[0] == operation and rule[1] in (path, "*") for rule in self._rules()):
            time.sleep(0.02)

    def _real(self, path):
        return os.path.join(self.backing, path.lstrip("/"))

    def _call(self, function, *args):
        try:
            return function(*args)
        except OSError as error:
            raise FuseOSError(error.errno or errno.EIO)

    def getattr(self, path, fh=None):
        self._stall("getattr", path)
        st = self._call(os.lstat, self._real(path))
        return {key: getattr(st, key) for key in
                ("st_mode", "st_nlink", "st_uid", "st_gid", "st_size", "st_atime", "st_mtime", "st_ctime")}

    def access(self, path, mode):
        self._stall("access", path)
        if not os.access(self._real(path), mode):
            raise FuseOSError(errno.EACCES)

    def opendir(self, path):
        self._stall("opendir", path)
        if not os.path.isdir(self._real(path)):
            raise FuseOSError(errno.ENOTDIR)
        return 0

    def readdir(self, path, fh):
        self._stall("readdir", path)
        return [".", ".."] + self._call(os.listdir, self._real(path))

    def readlink(self, path):
        self._stall("readlink", path)
        return self._call(os.readlink, self._real(path))

    def statfs(self, path):
        self._stall("statfs", path)
        st = self._call(os.statvfs, self._real(path))
        return {key: getattr(st, key) for key in
                ("f_bavail", "f_bfree", "f_blocks", "f_bsize", "f_favail", "f_ffree", "f_files", "f_flag",
                 "f_frsize", "f_namemax")}

    def open(self, path, flags):
        self._stall("open", path)
        return self._call(os.open, self._real(path), flags & ~(os.O_CREAT | os.O_TRUNC))

    def read(self, path, size, offset, fh):
        self._stall("read", path)
        return self._call(os.pread, fh, size, offset)

    def release(self, path, fh):
        os.close(fh)


def main():
    if len(sys.argv) != 4:
        print(__doc__, file=sys.stderr)
        return 2
    backing, mount, control = sys.argv[1:]
    # Should the test die, this goes too (and unmounts) rather than stay behind.
    ctypes.CDLL(None).prctl(1, signal.SIGTERM)  # PR_SET_PDEATHSIG
    # Nothing cached in the kernel: every look-up reaches the rules.
    FUSE(StallingMirror(os.path.abspath(backing), os.path.abspath(control)), mount,
         foreground=True, nothreads=False, ro=True, fsname="stallfs", subtype="stallfs",
         entry_timeout=0, attr_timeout=0, negative_timeout=0)
    return 0


if __name__ == "__main__":
    sys.exit(main())
