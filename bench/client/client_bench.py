#!/usr/bin/python3
"""Client benchmark: the real talvex window under Xvfb (Mesa), against the development
backend and our core, driven through its accessible tree as the black-box test drives it
(client/tests/blackbox/desktop_session.py: a private X display, D-Bus session, scratch home).

Figures, each printed beside its goal:
  - time to first frame: from just before the exec to the first frame the window drew (the
    client prints that moment when TALVEX_REPORT_FIRST_FRAME is set); the first start in a
    fresh home (key material seeded, store created) and the median of the later starts;
  - private memory of /proc/PID/smaps_rollup, Private_Dirty and Private_Dirty + Private_Clean
    (the latter counts the pages of Qt's libraries that no other process maps here), RSS
    beside them, on the home screen idle and connected through "Local Shadowsocks" (the
    core's own beside);
  - growth of private memory, threads and open files over CYCLES connect/disconnect presses
    (from the first cycle, and from the tenth);
  - CPU of the idle window over SECONDS, disconnected and connected (the core's beside).

It runs the backend on the client's fixed addresses and the core on its fixed ports, and the
client ends every core of this user: never run it beside the tests.

Usage: talvex_bench_client [--starts N] [--cycles N] [--seconds S]
"""

import os
import re
import statistics
import sys
import time

sys.dont_write_bytecode = True  # nothing is written beside the sources

from desktop_session import (DesktopSession, SessionError, cpu_ticks, memory_kib, open_files, thread_count,
                             wait_until)
from desktop_session import session_arguments

BUTTONS = ("push button", "button")
TEXTS = ("label", "static", "heading", "text")
TICKS = os.sysconf("SC_CLK_TCK")
MIB = 1024.0
REST = 3  # seconds the window rests before a memory sample of the cycles
WARM_UP = 10  # cycles after which the growth is measured a second time


STAGE = re.compile(r"talvex: stage (\w+) at ([0-9.]+)")


def first_frame_seconds(session, started, cap=30):
    """Seconds from just before the exec to the first frame, and to the end of each stage of
    the start before it (name -> seconds, in their order)."""
    pattern = re.compile(r"talvex: first frame at ([0-9.]+)")

    def seen():
        match = pattern.search(session.client_log_text())
        return float(match.group(1)) if match else None
    frame = wait_until(seen, cap, "the first frame line") - started
    stages = {name: float(moment) - started for name, moment in STAGE.findall(session.client_log_text())}
    return frame, stages


def stage_table(frames, stages):
    """Each stage's own length (from the end of the one before), the first start beside the
    median of the later ones."""
    names = list(stages[0]) + ["frame"]
    def lengths(index):
        moments = dict(stages[index], frame=frames[index])
        values, before = {}, 0.0
        for name in names:
            if name in moments:
                values[name] = moments[name] - before
                before = moments[name]
        return values
    first = lengths(0)
    later = [lengths(index) for index in range(1, len(frames))]
    print("stages of the start (s, each from the end of the one before): first start / median of later starts")
    for name in names:
        others = [values[name] for values in later if name in values]
        median = f"{statistics.median(others):.3f}" if others else "-"
        print(f"  {name + ' done':<18} {first.get(name, float('nan')):.3f} / {median}", flush=True)


def agree_privacy(ui):
    ui.press(ui.wait_for("Agree", BUTTONS, cap=60))
    wait_disconnected(ui)


def wait_connected(ui):
    return ui.wait_settled("Connected", cap=240)


def wait_disconnected(ui):
    return ui.wait_settled("Connect", cap=120)


def cpu_percent(pid, seconds):
    before, start = cpu_ticks(pid), time.monotonic()
    time.sleep(seconds)
    return 100.0 * (cpu_ticks(pid) - before) / TICKS / (time.monotonic() - start)


def row(label, value, goal, verdict):
    print(f"| {label:<52} | {value:>22} | {goal:>12} | {verdict:<5} |", flush=True)


def verdict(met):
    return "met" if met else "MISS"


def run(args):
    with DesktopSession(args.talvex, args.devbackend, args.data, args.ca) as session:
        print(f"talvex_bench_client: display {session.display}, session in {session.root}", flush=True)
        try:
            bench(session, args)
        except SessionError:
            print("---- talvex log ----\n" + session.client_log_text()[-4000:], file=sys.stderr)
            raise


def bench(session, args):
    # ---- time to first frame: N starts, each closed again before the next ----------------
    frames, stages = [], []
    for index in range(args.starts):
        started = session.start_client({"TALVEX_REPORT_FIRST_FRAME": "1"})
        frame, stage = first_frame_seconds(session, started)
        frames.append(frame)
        stages.append(stage)
        if index < args.starts - 1:
            session.close_window()
            session.client_exit(cap=60)
            os.remove(session.client_log)
    print(f"first frames (s): {', '.join(f'{value:.3f}' for value in frames)}", flush=True)
    stage_table(frames, stages)

    # ---- the last start stays: the home screen, idle and connected -----------------------
    ui = session.ui()
    agree_privacy(ui)
    pid = session.client.pid
    time.sleep(3)  # the start routine's requests settle
    idle_cpu = cpu_percent(pid, args.seconds)
    idle = memory_kib(pid)

    ui.press(ui.wait_for("Location", BUTTONS))
    ui.press(ui.wait_for("Local Shadowsocks", ("list item", "push button", "button"), cap=60))
    wait_connected(ui)
    time.sleep(6)  # the test line goes, the traffic row streams
    core = session.cores()[0][0]
    core_ticks = cpu_ticks(core)
    connected_cpu = cpu_percent(pid, args.seconds)
    core_cpu = 100.0 * (cpu_ticks(core) - core_ticks) / TICKS / args.seconds
    connected = memory_kib(pid)
    core_memory = memory_kib(core)

    # ---- connect/disconnect cycles -------------------------------------------------------
    # Every sample of the cycles' memory waits REST seconds after the last press settled: the
    # window hands its heap's free pages back two seconds after the connection state rests.
    ui.press(wait_connected(ui))
    wait_disconnected(ui)
    time.sleep(REST)
    base_private = memory_kib(pid)[0]
    base_threads, base_files = thread_count(pid), open_files(pid)
    warm_private = None
    cycle_start = time.monotonic()
    for cycle in range(args.cycles):
        ui.press(wait_disconnected(ui))
        ui.press(wait_connected(ui))
        wait_disconnected(ui)
        if cycle + 1 == WARM_UP:
            time.sleep(REST)
            warm_private = memory_kib(pid)[0]
        if (cycle + 1) % 10 == 0:
            print(f"  {cycle + 1} cycles, Private_Dirty {memory_kib(pid)[0] / MIB:.1f} MiB, "
                  f"{time.monotonic() - cycle_start:.0f} s", flush=True)
    time.sleep(REST)
    after_private = memory_kib(pid)[0]
    after_threads, after_files = thread_count(pid), open_files(pid)

    session.close_window()
    status = session.client_exit(cap=60)

    # ---- the table -------------------------------------------------------------------------
    fresh = frames[0]
    later = statistics.median(frames[1:]) if len(frames) > 1 else fresh
    growth = (after_private - base_private) / MIB
    print()
    row("figure", "measured", "goal", "")
    row("-" * 52, "-" * 22, "-" * 12, "-----")
    row("first frame after exec, first start (fresh home)", f"{fresh:.3f} s", "<= 0.4 s", verdict(fresh <= 0.4))
    row(f"first frame after exec, median of {len(frames) - 1} later starts", f"{later:.3f} s", "<= 0.4 s",
        verdict(later <= 0.4))
    def memory(values):
        dirty, clean, rss = values
        return f"{dirty / MIB:.1f} / {(dirty + clean) / MIB:.1f} ({rss / MIB:.1f}) MiB"
    row("memory idle: dirty / dirty+clean (RSS)", memory(idle), "-", "")
    row("memory connected: dirty / dirty+clean (RSS)", memory(connected), "dirty <= 40", verdict(connected[0] <= 40 * MIB))
    row("  beside it: the core's memory, same figures", memory(core_memory), "-", "")
    row(f"Private_Dirty growth over {args.cycles} cycles", f"{growth:+.2f} MiB", "<= +2 MiB",
        verdict(growth <= 2))
    if warm_private is not None and args.cycles > WARM_UP:
        row(f"  of it: cycles {WARM_UP} -> {args.cycles}", f"{(after_private - warm_private) / MIB:+.2f} MiB", "-", "")
    row(f"threads before / after {args.cycles} cycles", f"{base_threads} / {after_threads}", "same",
        verdict(after_threads <= base_threads))
    row(f"open files before / after {args.cycles} cycles", f"{base_files} / {after_files}", "same",
        verdict(after_files <= base_files))
    row(f"CPU idle disconnected ({args.seconds:.0f} s)", f"{idle_cpu:.2f} %", "<= 1 %", verdict(idle_cpu <= 1))
    row(f"CPU idle connected ({args.seconds:.0f} s)", f"{connected_cpu:.2f} %", "<= 1 %",
        verdict(connected_cpu <= 1))
    row("  beside it: the core's CPU, same seconds", f"{core_cpu:.2f} %", "-", "")
    print(f"\ncycles took {time.monotonic() - cycle_start:.0f} s in all; the window closed with status {status}",
          flush=True)


def main():
    parser = session_arguments()
    parser.add_argument("--starts", type=int, default=5, help="starts timed to the first frame")
    parser.add_argument("--cycles", type=int, default=100, help="connect/disconnect presses")
    parser.add_argument("--seconds", type=float, default=60, help="length of each CPU measurement")
    args = parser.parse_args()
    try:
        run(args)
    except SessionError as error:
        print(f"talvex_bench_client: {error}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
