# SPDX-License-Identifier: MIT
"""Measurements of running processes from /proc (and perf, where it works):
CPU time, threads' wakeups and peak memory."""

import os
import re
import shutil
import signal
import subprocess
import tempfile
import threading
import time


def stop_process(proc):
    if proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(timeout=5)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def cpu_ms(pid, seconds):
    """CPU time the process uses over the next `seconds`, in ms: perf stat's
    task clock where perf works, the kernel's tick counts otherwise."""
    if shutil.which("perf"):
        result = subprocess.run(["perf", "stat", "-x,", "-e", "task-clock", "-p", str(pid), "--", "sleep",
                                 str(seconds)], capture_output=True, text=True)
        for line in result.stderr.splitlines():
            fields = line.split(",")
            if len(fields) > 2 and fields[2] == "task-clock":
                return 0.0 if fields[0].startswith("<") else float(fields[0])
    tick = os.sysconf("SC_CLK_TCK")

    def used():
        with open(f"/proc/{pid}/stat") as stat:
            fields = stat.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) * 1000.0 / tick

    before = used()
    time.sleep(seconds)
    return used() - before


def cpu_ms_each(pids, seconds):
    """CPU time each process uses over the same next `seconds`, in ms."""
    used = [0.0] * len(pids)

    def measure(index, pid):
        used[index] = cpu_ms(pid, seconds)

    threads = [threading.Thread(target=measure, args=item) for item in enumerate(pids)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    return used


def thread_statuses(pid):
    """Each live thread's id and /proc status text."""
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/status") as status:
                yield tid, status.read()
        except OSError:
            continue


def thread_switches(pid):
    """Context switches so far of each thread, by thread id and name."""
    out = {}
    for tid, text in thread_statuses(pid):
        name = re.search(r"Name:\s*(.*)", text).group(1)
        count = sum(int(v) for v in re.findall(r"ctxt_switches:\s*(\d+)", text))
        out[tid] = (name, count)
    return out


def voluntary_switches(pid, name):
    """How often the named threads of a process have gone to sleep on their
    own so far: an audio thread does once per request of the server."""
    return sum(int(re.search(r"\bvoluntary_ctxt_switches:\s*(\d+)", text).group(1))
               for _, text in thread_statuses(pid) if re.search(r"Name:\s*(.*)", text).group(1) == name)


def thread_usage(pid):
    """Each thread's name, context switches so far and CPU so far in ms."""
    tick = os.sysconf("SC_CLK_TCK")
    out = {}
    for tid, (name, switches) in thread_switches(pid).items():
        try:
            with open(f"/proc/{pid}/task/{tid}/stat") as stat:
                fields = stat.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        out[tid] = (name, switches, (int(fields[11]) + int(fields[12])) * 1000.0 / tick)
    return out


def peak_rss_mib(pid):
    with open(f"/proc/{pid}/status") as status:
        return int(re.search(r"VmHWM:\s*(\d+)", status.read()).group(1)) / 1024


def run_measured(argv, env=None, first_byte=False):
    """Runs a command to its end (or, with first_byte, until it writes its
    first byte, then ends it): wall seconds, CPU seconds and peak resident
    memory (KiB) of the process.

    The peak comes from GNU time standing between: a program started
    straight from this runner inherits the runner's own peak (the kernel
    keeps the highest across exec, and Python starts programs with vfork),
    so wait4 here would report the runner whenever it is the larger."""
    with tempfile.NamedTemporaryFile("r", prefix="quaverly-peak-") as report:
        started = time.monotonic()
        proc = subprocess.Popen(["/usr/bin/time", "-f", "%M", "-o", report.name, *argv], env=env,
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE if first_byte else subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)
        if first_byte:
            proc.stdout.read(1)
            took = time.monotonic() - started
            # The program itself is ended, so that time still reports it.
            with open(f"/proc/{proc.pid}/task/{proc.pid}/children") as children:
                for child in children.read().split():
                    os.kill(int(child), signal.SIGKILL)
        _, _, usage = os.wait4(proc.pid, 0)
        proc.returncode = 0
        if not first_byte:
            took = time.monotonic() - started
        # A program ended by a signal has time say so on a line before the figure.
        peak_kib = int(report.read().split()[-1])
    return took, usage.ru_utime + usage.ru_stime, peak_kib
