# SPDX-License-Identifier: MIT
"""The results table: every figure against its goal, the players side by
side, and the lines under the goals."""

import datetime
import os
import platform
import statistics

from peers import PEER_NAMES, PEERS
from settings import TICK_MS


# The goals, each declared once: the table's goal column and its verdict
# both come from here.
GOALS = {
    "startup": 1.3,                  # × the empty Qt window, start to shown
    "startup_control": 1.1,          # × the same controls without logic
    "first_play_ms": 50,             # Play to first sound, the piece selected beforehand
    "later_play_ms": 30,             # later Plays
    "cpu_vs_cheapest_peer": 0.75,    # × in every round, player + sound server
    "cpu_vs_floor": 1.1,             # × synthesis alone
    "peak_vs_smallest_peer": 0.5,    # × peak memory
    "rest_cpu_ms_per_s": 1,          # below, and no wakeups
    "end_to_rest_ms": 150,
    "repeat_gap_over_release_ms": 150,
    "folder": 5,                     # × ls -f
    "loudness_within_percent": 90,   # of the pieces within the window, none too loud
    "range_within_percent": 90,      # within range_lu of fluidsynth's
    "range_lu": 1.5,
    "true_peak_dbtp": -1.0,
    "limiter_held_percent": 95,      # of the pieces
    "tail_s": 0.2,
    "level_db": 0.2,
    "start_frames": 64,
    "midi_open": 20,                 # × cat
    "audio_stall_ms": 5,
    "dense_open": 30,                # × cat, a dense file
    "dense_memory_per_size": 2,      # peak over the process at rest, × the file's size             # during an Open, below
}


def ratio_of(pairs):
    return statistics.median(v / b for v, b in pairs if b)


def table(figures, args):
    d, notes = figures.data, figures.notes
    rows = []

    def med(key, index):
        return statistics.median(p[index] for p in d[key])

    def ratio_row(key, name, unit, baseline_name):
        if key not in d:
            return
        goal = GOALS[key]
        ratio = ratio_of(d[key])
        rows.append((name, f"{med(key, 0):.1f} {unit}", f"{med(key, 1):.1f} {unit} ({baseline_name})",
                     f"{ratio:.2f}", f"≤ {goal} ×", ratio <= goal))

    ratio_row("startup", "start to window shown", "ms", "minimal Qt window")
    ratio_row("startup_control", "start to window shown", "ms", "the same controls, no logic")
    rows.extend(playing_rows(figures.rounds))
    if "rest_cpu" in d:
        value, wakeups = med("rest_cpu", 0), max(p[1] for p in d["rest_cpu"])
        rows.append((f"CPU at rest, {args.rest:.0f} s after Stop", f"{value:.3f} ms/s, {wakeups:.1f} wakeups/s",
                     "none", "-", f"< {GOALS['rest_cpu_ms_per_s']} ms/s, no wakeups",
                     value < GOALS["rest_cpu_ms_per_s"] and wakeups == 0))
    if "end_to_rest" in d:
        value = med("end_to_rest", 0)
        rows.append(("end of piece to window at rest", f"{value:.1f} ms", "100 ms tick", f"{value / TICK_MS:.2f}",
                     f"≤ {GOALS['end_to_rest_ms']} ms", value <= GOALS["end_to_rest_ms"]))
    if "repeat_gap" in d:
        value, base = med("repeat_gap", 0), med("repeat_gap", 1)
        release = base - TICK_MS
        rows.append(("repeat gap, sound gone to sound again", f"{value:.1f} ms",
                     f"{base:.1f} ms (tick + release {release:.0f} ms)", f"{ratio_of(d['repeat_gap']):.2f}",
                     f"≤ release + {GOALS['repeat_gap_over_release_ms']} ms",
                     value <= release + GOALS["repeat_gap_over_release_ms"]))
    ratio_row("folder", f"folder of {args.folder_files:,} files to list filled", "ms", "ls -f")
    sound = notes.get("sound")
    if sound:
        n = sound["pieces"]
        rows.append(("loudness of the corpus pieces, each at its own gain",
                     f"{sound['in_window']} of {n} within -23 to -14 LUFS, {sound['too_loud']} above -12 "
                     f"(median {sound['lufs_median']:.1f}, {sound['lufs_min']:.1f} to {sound['lufs_max']:.1f})",
                     f"{sound['reference_lufs_median']:.1f} LUFS median, {sound['reference_lufs_min']:.1f} to "
                     f"{sound['reference_lufs_max']:.1f} (fluidsynth)", "-",
                     f"≥ {GOALS['loudness_within_percent']} % within, none above -12",
                     sound["in_window"] >= GOALS["loudness_within_percent"] / 100 * n and sound["too_loud"] == 0))
        rows.append(("loudness range against fluidsynth's render",
                     f"{sound['range_ok']} of {sound['range_compared']} within {GOALS['range_lu']} LU",
                     f"widest {sound['range_widest_lu']:.2f} LU", "-",
                     f"≥ {GOALS['range_within_percent']} % within {GOALS['range_lu']} LU",
                     sound["range_ok"] >= GOALS["range_within_percent"] / 100 * sound["range_compared"]))
        rows.append(("true peak over the corpus", f"{sound['true_peak_dbtp']:.2f} dBTP",
                     f"{sound['reference_peak_dbfs']:.2f} dBFS sample peak (fluidsynth)", "-", f"≤ {GOALS['true_peak_dbtp']} dBTP",
                     sound["true_peak_dbtp"] <= GOALS["true_peak_dbtp"]))
        rows.append(("limiter more than 1 dB down for at most 1 % of the piece", f"{sound['held_ok']} of {n}",
                     f"most {sound['held_most_percent']:.2f} % of a piece", "-",
                     f"≥ {GOALS['limiter_held_percent']} % of pieces",
                     sound["held_ok"] >= GOALS["limiter_held_percent"] / 100 * n))
        rows.append(("tail end against fluidsynth's at the same level",
                     f"{sound['tail_ok']} of {sound['tail_compared']} within 0.2 s",
                     f"widest {sound['tail_widest_s']:.2f} s", "-", f"within {GOALS['tail_s']} s",
                     sound["tail_ok"] == sound["tail_compared"]))
        if "ring_ok" in sound:
            rows.append(("tail end against fluidsynth's, RMS over 50 ms",
                         f"{sound['ring_ok']} of {sound['tail_compared']} within 0.2 s",
                         f"widest {sound['ring_widest_s']:.2f} s", "-", f"within {GOALS['tail_s']} s",
                         sound["ring_ok"] == sound["tail_compared"]))
            rows.append(("sample peak after resampling to 48 kHz", f"{sound['peak_48k_dbfs']:.2f} dBFS", "-", "-",
                         "≤ -1 dBFS", sound["peak_48k_dbfs"] <= -1.0))
            rows.append(("the device: selected, measured, opened at its gain",
                         f"{sound['device_applied']} of {sound['device_played']} within 0.5 dB of the bench's measure "
                         f"(widest {sound['device_applied_widest_db']:.2f} dB, loudness "
                         f"{sound['device_lufs_widest_lu']:.2f} LU)",
                         f"gain known {sound['to_gain_median_s']:.2f} s after the selection (median), "
                         f"{sound['to_gain_longest_s']:.1f} s longest", "-", "-",
                         sound["device_applied"] == sound["device_played"]))
            rows.append(("default gain (+12 dB, a piece opened before its measure ends) against the measured",
                         f"{sound['default_error_median_db']:+.1f} dB median",
                         f"widest {sound['default_error_widest_db']:.1f} dB", "-", "-", True))
        rows.append(("level against fluidsynth's render less the piece's gain, widest",
                     f"{sound['level_widest_db']:.2f} dB ({sound['compared']} pieces, limiter at rest)", "-", "-",
                     f"≤ {GOALS['level_db']} dB", sound["level_widest_db"] <= GOALS["level_db"]))
        rows.append(("start against fluidsynth's render, widest", f"{sound['start_widest_frames']:.0f} frames",
                     "its player's one-block delay taken off", "-", f"≤ {GOALS['start_frames']} frames",
                     sound["start_widest_frames"] <= GOALS["start_frames"]))
        rows.append(("measuring a piece's loudness (offline render, CPU)",
                     f"{sound['measure_s_per_min']:.2f} s per minute of music",
                     f"{sound['cheap_s_per_min']:.2f} s at 22.05 kHz without effects, error {sound['cheap_error_lu']:.2f} LU",
                     "-", "-", True))
    if "midi_open" in d:
        ratio = ratio_of(d["midi_open"])
        stall = notes.get("stall", 0)
        rows.append((f"Open of a {args.big_mb:g} MB MIDI file", f"{med('midi_open', 0):.1f} ms",
                     f"{med('midi_open', 1):.1f} ms (cat > /dev/null)", f"{ratio:.2f}",
                     f"≤ {GOALS['midi_open']} ×, no audio stall",
                     ratio <= GOALS["midi_open"] and stall < GOALS["audio_stall_ms"]))
    rows += dense_rows(notes)
    return rows


def dense_rows(notes):
    """The dense files, ours beside the peers."""
    black = notes.get("black")
    if not black:
        return []
    small = black["small"]
    rows = []
    for f in black["files"]:
        grown = f["rss"] - small["rss"]
        met = (f["opened"] and f["ratio"] <= GOALS["dense_open"] and grown <= GOALS["dense_memory_per_size"] * f["mb"] / 1.048576
               and f["stall"] < GOALS["audio_stall_ms"])
        peers = "; ".join(f"{name} {wall:.0f} ms ({cpu:.0f} ms CPU), {rss:.0f} MiB"
                          for name, (wall, cpu, rss) in f["peers"].items())
        rows.append((f"Open of a dense file: {f['notes']:,} notes, {f.get('tracks', 16)} tracks, {f['mb']:.1f} MB",
                     f"{f['open']:.0f} ms, peak {f['rss']:.0f} MiB ({grown:+.0f} MiB), stall {f['stall']:.2f} ms"
                     + ("" if f["opened"] else ", refused"),
                     f"{f['cat']:.1f} ms (cat); {peers}", f"{f['ratio']:.1f}",
                     f"≤ {GOALS['dense_open']} × cat, ≤ idle + {GOALS['dense_memory_per_size']} × size, no stall", met))
    return rows


def total(figure):
    return figure["cpu"] + figure["server"]


def playing_rows(rounds):
    """The goals on playing: ours against the cheapest (or smallest, or
    quickest) peer of the same round, and against the synthesis floor."""
    if not rounds:
        return []
    peers = [name for name in PEERS if name in rounds[0]]
    ours = [r["quaverly"] for r in rounds]
    med = lambda values: statistics.median(values)
    rows = []
    if peers:
        quickest = min(peers, key=lambda name: med(r[name]["first"] for r in rounds))
        first = med(o["first"] for o in ours)
        rows.append(("Play to first sound, first Play (instruments loaded once the piece was selected)", f"{first:.1f} ms",
                     f"{med(r[quickest]['first'] for r in rounds):.1f} ms ({quickest}, start to sound)",
                     f"{first / med(r[quickest]['first'] for r in rounds):.2f}", f"≤ {GOALS['first_play_ms']} ms",
                     first <= GOALS["first_play_ms"]))
    later = med(o["later"] for o in ours)
    rows.append(("Play to first sound, later Plays", f"{later:.1f} ms", "-", "-", f"≤ {GOALS['later_play_ms']} ms",
                 later <= GOALS["later_play_ms"]))
    if peers:
        ratios = [total(r["quaverly"]) / min(total(r[name]) for name in peers) for r in rounds]
        cheapest = min(peers, key=lambda name: med(total(r[name]) for r in rounds))
        rows.append(("CPU playing, player + sound server, dense piece",
                     f"{med(total(o) for o in ours):.1f} ms/s",
                     f"{med(total(r[cheapest]) for r in rounds):.1f} ms/s (cheapest peer: {cheapest})",
                     f"{med(ratios):.2f} (worst round {max(ratios):.2f})", f"≤ {GOALS['cpu_vs_cheapest_peer']} × in every round",
                     max(ratios) <= GOALS["cpu_vs_cheapest_peer"]))
    floors = [total(r["quaverly"]) / r["floor"] for r in rounds]
    rows.append(("CPU playing, player + sound server, against synthesis alone",
                 f"{med(total(o) for o in ours):.1f} ms/s",
                 f"{med(r['floor'] for r in rounds):.1f} ms/s (synthesis floor)",
                 f"{med(floors):.2f} (worst round {max(floors):.2f})", f"≤ {GOALS['cpu_vs_floor']} ×",
                 med(floors) <= GOALS["cpu_vs_floor"]))
    if peers:
        ratios = [r["quaverly"]["peak"] / min(r[name]["peak"] for name in peers) for r in rounds]
        smallest = min(peers, key=lambda name: med(r[name]["peak"] for r in rounds))
        rows.append(("peak memory playing, FluidR3_GM", f"{med(o['peak'] for o in ours):.1f} MiB",
                     f"{med(r[smallest]['peak'] for r in rounds):.1f} MiB (smallest peer: {smallest})",
                     f"{med(ratios):.2f}", f"≤ {GOALS['peak_vs_smallest_peer']} ×",
                     med(ratios) <= GOALS["peak_vs_smallest_peer"]))
    return rows


def peers_table(rounds):
    """Every player's figures side by side, medians over the rounds."""
    if not rounds:
        return ""
    names = ["quaverly"] + [name for name in PEERS if name in rounds[0]]
    med = lambda key, name: statistics.median(r[name][key] for r in rounds)
    lines = ["| player | request to first sound | CPU ms/s, player | + sound server | together | peak memory |",
             "|---|---|---|---|---|---|"]
    for name in names:
        label = "Quaverly (Play click, the piece selected beforehand)" if name == "quaverly" else PEER_NAMES[name] + \
            " (start)"
        lines.append(f"| {label} | {med('first', name):.1f} ms | {med('cpu', name):.1f} | {med('server', name):.1f} | "
                     f"{statistics.median(total(r[name]) for r in rounds):.1f} | {med('peak', name):.1f} MiB |")
    floor = statistics.median(r["floor"] for r in rounds)
    rest = statistics.median(r["server_rest"] for r in rounds)
    lines.append(f"| synthesis alone (the player's engine and settings, into memory) | - | {floor:.1f} | - | "
                 f"{floor:.1f} | - |")
    paced = statistics.median(r["paced"] for r in rounds)
    request = statistics.median(r["request"] for r in rounds)
    lines.append(f"| the same synthesis in real time ({request:.0f} frames a request, as the server asks the player) "
                 f"| - | {paced:.1f} | - | {paced:.1f} | - |")
    lines.append(f"| sound server with nothing playing | - | - | {rest:.1f} | {rest:.1f} | - |")
    return "\n".join(lines)


def floor_lines(rounds, notes, data):
    """The measurements under the goals that sit near or below what the
    machine allows: what the player's controls alone cost to show, what
    synthesis alone costs against the peers, and where the player's memory
    goes."""
    out = []
    if "startup" in data and "startup_control" in data:
        # Both figures of a trio share the player's time.
        ratios = [control / minimal for (_, minimal), (_, control) in zip(data["startup"], data["startup_control"])]
        out.append(f"the controls alone (control window) against the empty window: {statistics.median(ratios):.2f} × "
                   f"to shown: no program with these controls meets {GOALS['startup']} × the empty window")
    if not rounds:
        return out
    peers = [name for name in PEERS if name in rounds[0]]
    if peers:
        ratios = [r["floor"] / min(total(r[name]) for name in peers) for r in rounds]
        out.append(f"synthesis alone against the cheapest peer's player + server: {statistics.median(ratios):.2f} × "
                   f"(rounds: {', '.join(f'{x:.2f}' for x in ratios)}): no player with this engine and these "
                   "settings can go below it without changing the sound")
    paced = [r["paced_ratio"] for r in rounds]
    ours = [total(r["quaverly"]) / r["paced"] for r in rounds]
    out.append(f"synthesis in real time against synthesis alone: {statistics.median(paced):.2f} × (rounds: "
               f"{', '.join(f'{x:.2f}' for x in paced)}): the same engine, piece and stretch, into memory, costs "
               "this much more when it renders as the music goes, a request at a time (the two take turns, each "
               "round's figure the median of its turns); the player + server against "
               f"it: {statistics.median(ours):.2f} × (rounds: {', '.join(f'{x:.2f}' for x in ours)})")
    for threads in notes.get("threads", [])[:1]:
        out.append("the player's threads while playing, wakeups and CPU per second: " +
                   ", ".join(f"{name} {wakeups:.0f}/s {cpu:.0f} ms/s" for name, wakeups, cpu in threads))
    peak = statistics.median(r["quaverly"]["peak"] for r in rounds)
    parts = [f"peak {peak:.1f} MiB playing"]
    if notes.get("loaded_rss"):
        loaded = statistics.median(notes["loaded_rss"])
        parts.append(f"{loaded:.1f} MiB before Play, with the SoundFont and the selected piece's instruments "
                     f"loaded, so {peak - loaded:.1f} MiB more while playing")
    if "minimal_rss" in notes:
        parts.append(f"an empty Qt window alone {notes['minimal_rss']:.1f} MiB")
    out.append("the player's memory: " + "; ".join(parts))
    return out


def round_lines(rounds):
    out = []
    for index, r in enumerate(rounds):
        parts = [f"{name} {r[name]['first']:.1f} ms, {r[name]['cpu']:.1f}+{r[name]['server']:.1f} ms/s, "
                 f"{r[name]['peak']:.1f} MiB" for name in ["quaverly", *PEERS] if name in r]
        out.append(f"round {index + 1}: " + "; ".join(parts) + f"; floor {r['floor']:.1f} ms/s, "
                   f"in real time {r['paced']:.1f}; server at rest {r['server_rest']:.1f} ms/s; "
                   f"later Plays {r['quaverly']['later']:.1f} ms")
    return out


LOAD_AT_START = os.getloadavg()


def machine():
    model = "unknown"
    with open("/proc/cpuinfo") as info:
        for line in info:
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    with open("/proc/meminfo") as info:
        memory = int(info.readline().split()[1]) / 1024 / 1024
    return {
        "CPU": model,
        "cores": str(os.cpu_count()),
        "memory": f"{memory:.0f} GiB",
        "kernel": platform.release(),
        "date": datetime.datetime.now().strftime("%Y-%m-%d %H:%M"),
        "load average (1, 5, 15 min) at the start": " ".join(f"{v:.2f}" for v in LOAD_AT_START),
        "load average at the end": " ".join(f"{v:.2f}" for v in os.getloadavg()),
    }


def render(rows):
    head = ("figure", "value", "baseline", "ratio", "goal", "met?")
    lines = ["| " + " | ".join(head) + " |", "|" + "---|" * len(head)]
    for row in rows:
        lines.append("| " + " | ".join(list(row[:5]) + ["yes" if row[5] else "**no**"]) + " |")
    return "\n".join(lines)
