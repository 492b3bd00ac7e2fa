#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Quaverly's benchmark suite: every figure beside its baseline, measured in
the same run on the same machine, printed as one table and written to
bench/RESULTS.md. See bench/README.md.

Usage: run.py --build-dir DIR [--smoke] [--results FILE] [--fixtures DIR]
"""

import argparse
import os
import shutil
import statistics
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
# The harness shared with the end-to-end tests.
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests"))

from harness import Session, log  # noqa: E402
from fixtures import big_piece, black_midi, chord_piece, dense_piece, make_folder, write  # noqa: E402
from measurements import Figures  # noqa: E402
from settings import RATE, RECORD_LATENCY_MS  # noqa: E402
from table import floor_lines, machine, peers_table, render, round_lines, table  # noqa: E402


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build-dir", required=True)
    parser.add_argument("--smoke", action="store_true", help="one quick round on small fixtures")
    parser.add_argument("--results", help="write the Markdown results here")
    parser.add_argument("--fixtures", help="folder for the generated fixtures (default: in the build folder)")
    parser.add_argument("--only", help="comma-separated: startup,playback,ending,inproc,dense,sound")
    parser.add_argument("--note", default="", help="a line about the conditions, for the results file")
    args = parser.parse_args()
    args.build_dir = os.path.abspath(args.build_dir)
    full = not args.smoke
    args.startups = 25 if full else 1
    args.plays = 5 if full else 1
    args.later_plays = 3 if full else 1
    args.endings = 5 if full else 1
    args.repetitions = 11 if full else 1
    args.floor_repetitions = 5 if full else 1
    args.settle = 2.0 if full else 0.5
    args.cpu_window = 8.0 if full else 1.0
    args.rest = 30.0 if full else 1.0
    args.rest_window = 10.0 if full else 1.0
    args.folder_files = 100000 if full else 2000
    args.big_mb = 10 if full else 0.2
    # (notes, tracks): the genre's files hold the same notes over more and more tracks.
    args.black_files = ((1_000_000, 16), (10_000_000, 16), (10_000_000, 64), (10_000_000, 256), (10_000_000, 1024)) \
        if full else ((20_000, 16), (20_000, 1024))
    args.black_repetitions = 5 if full else 1
    dense_seconds = 40 if full else 8

    bins = {name: os.path.join(args.build_dir, "bench", name) for name in ("window_bench", "minimal_window", "control_window",
                                                                     "inproc_bench", "render_bench")}
    bins["quaverly"] = os.path.join(args.build_dir, "app", "quaverly")
    for path in bins.values():
        if not os.access(path, os.X_OK):
            raise SystemExit(f"missing {path}: build the bench targets first")
    for tool in ("Xvfb", "pulseaudio", "pactl", "parec", "fluidsynth"):
        if not shutil.which(tool):
            raise SystemExit(f"missing {tool}: run bench/run.sh, which installs what the suite needs")

    root = args.fixtures or os.path.join(args.build_dir, "bench-fixtures", "full" if full else "smoke")
    fx = {"dense_dir": os.path.join(root, "dense"), "chord_dir": os.path.join(root, "chord"),
          "folder": os.path.join(root, f"folder-{args.folder_files}"), "big": os.path.join(root, "big.mid")}
    fx["dense"] = os.path.join(fx["dense_dir"], "dense.mid")
    log(f"fixtures in {root}")
    write(fx["dense"], dense_piece(dense_seconds))
    write(os.path.join(fx["chord_dir"], "chord.mid"), chord_piece(1.0))
    write(fx["big"], big_piece(int(args.big_mb * 1024 * 1024)))
    make_folder(fx["folder"], args.folder_files)
    fx["black_small"] = os.path.join(root, "black-1000.mid")
    write(fx["black_small"], black_midi(1000))
    fx["black"] = []
    for notes, tracks in args.black_files:
        path = os.path.join(root, f"black-{notes}-{tracks}.mid")
        write(path, black_midi(notes, tracks))
        fx["black"].append((notes, tracks, path))

    only = set((args.only or "startup,playback,ending,inproc,dense,sound").split(","))
    # The recorder keeps every sample, both channels at the sink's rate,
    # with as little delay as parec allows: figures are taken to the
    # millisecond.
    servers = Session(prefix="quaverly-bench-").start(rate=RATE, channels=2, latency_ms=RECORD_LATENCY_MS)
    figures = Figures(args, servers, bins, fx)
    try:
        if "startup" in only:
            figures.startup()
        if "playback" in only:
            figures.playback()
        if "ending" in only:
            figures.ending()
        if "inproc" in only:
            figures.in_process()
        if "dense" in only:
            figures.dense_files()
        if "sound" in only and full:
            figures.sound()
    finally:
        servers.close()

    rows = table(figures, args)
    text = render(rows)
    players = peers_table(figures.rounds)
    print(text)
    if players:
        print()
        print(players)
    for line in round_lines(figures.rounds) + floor_lines(figures.rounds, figures.notes, figures.data):
        print(line)
    for woke in figures.notes.get("woke", []):
        print(f"threads that woke at rest: {woke or 'none'}")
    if args.results:
        info = machine()
        with open(args.results, "w") as out:
            out.write("# Benchmark results\n\n")
            out.write("Written by `bench/run.sh`; see `bench/README.md` for what each figure measures.\n\n")
            out.write("## Machine\n\n")
            for key, value in info.items():
                out.write(f"- {key}: {value}\n")
            if args.note:
                out.write(f"- conditions: {args.note}\n")
            out.write("\n## Figures\n\n")
            out.write("Values and baselines are medians; ratios are medians of the ratios of runs paired in time.\n\n")
            out.write(text + "\n\n")
            if players:
                out.write("## Players side by side\n\n")
                out.write(f"The dense piece, {args.plays} rounds with the players turn by turn, medians; CPU over "
                          f"{args.cpu_window:.0f} s from {args.settle:.0f} s after the first sound, the recorder "
                          "stopped meanwhile.\n\n")
                out.write(players + "\n\n")
            out.write("## Runs\n\n")
            for line in round_lines(figures.rounds) + floor_lines(figures.rounds, figures.notes, figures.data):
                out.write(f"- {line}\n")
            for key, pairs in figures.data.items():
                out.write(f"- {key}: " + ", ".join(f"{v:.1f}/{b:.1f}" for v, b in pairs) + "\n")
            for woke in figures.notes.get("woke", []):
                out.write(f"- threads that woke at rest (switches in {args.rest_window:.0f} s): {woke or 'none'}\n")
            if figures.notes.get("stages"):
                stages = figures.notes["stages"]
                line = ", ".join(f"{name} {statistics.median(s[name] for s in stages if name in s):.1f} ms"
                                 for name in ("main", "app", "built", "shown"))
                out.write(f"- start-up of the player window (window_bench), from process start: {line} "
                          f"(main: main() entered; app: QApplication made; built: window made; shown: show() done)\n")
            if "loaded_rss" in figures.notes:
                out.write(f"- peak memory of the player before Play, its SoundFont and the selected piece's "
                          f"instruments loaded: "
                          f"{statistics.median(figures.notes['loaded_rss']):.1f} MiB\n")
            if "minimal_rss" in figures.notes:
                out.write(f"- peak memory of the empty Qt window: {figures.notes['minimal_rss']:.1f} MiB\n")
            if figures.notes.get("buffer"):
                out.write(f"- the player's stream buffer as the server reports it: "
                          f"{statistics.median(figures.notes['buffer']):.1f} ms\n")
            if "stall" in figures.notes:
                out.write(f"- longest wait of an audio block during Open: {figures.notes['stall']:.2f} ms\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
