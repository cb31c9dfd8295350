#!/usr/bin/python3
"""Times fwloader's update of several lines at once against one line on converter-sim.

Every line is a fresh simulated bus at 57600 baud with the line's timing (--realistic) and
two converters, addresses 3 and 5; one fwloader process updates all of them
(update --all --quick --addresses 3,5, one --port a line, each line on a thread of its own).
The wall clock of the whole fwloader process is measured, and its CPU time (user and system)
in all and per line, beside the simulators' CPU time, which shares the machine with it. A
production case writes new converters (the boot loader waiting, blank flash, 19200 baud) with
update --first-time --quick over 1 port and over 3. The report gives min and median per case
and the ratio to one line; it never fails on a figure.

    /usr/bin/python3 bench/several-lines.py [--runs N] [--lines 1,2,4,8] [--new-ports 1,3]
                                             [--fwloader P] [--sim P] [--timeout S]
"""

import contextlib
import os
import re
import statistics
import tempfile
import time

from simrun import (ROOT, Sim, arguments, end_on_signals, fmt_case, median, median_cpu, parse,
                    rounds, timed_run)

BAUD = 57600
ADDRESSES = (3, 5)
NEW_BAUD = 19200  # a new device's boot loader, and the application it starts
ID1, ID2 = "4711", "815"
GOAL_LINES = 8
GOAL_RATIO = 1.10

BUS = ["--bus", "--realistic", "--baud", str(BAUD)] + [
    a for address in ADDRESSES for a in ("--device", "address=%d" % address)]
NEW = ["--new-device", "--realistic", "--baud", str(NEW_BAUD)]
UPDATE_ALL = ["update", "--all", "--quick", "--baud", str(BAUD),
              "--addresses", ",".join(map(str, ADDRESSES)), "--no-log"]
FIRST_TIME = ["update", "--first-time", "--quick", "--baud", str(NEW_BAUD), "--id1", ID1,
              "--id2", ID2, "--no-log"]

# One converter's download as fwloader reports it, the line's port in front with several.
DOWNLOAD = re.compile(r"^(?:(\S+): )?\d+ bytes of firmware in \d+ pages, .*?, ([\d.]+) s, "
                      r"\d+ bytes/s, (\d+)% of the line$", re.M)


def one_run(cfg, case):
    """A fresh simulator for each line, one timed fwloader process over all of them."""
    kind, lines = case
    sim_options, command = (BUS, UPDATE_ALL) if kind == "all" else (NEW, FIRST_TIME)
    with tempfile.TemporaryDirectory(prefix="fwl-bench-") as work, \
            contextlib.ExitStack() as stack:
        sims = []
        for i in range(lines):
            own = os.path.join(work, "line%d" % (i + 1))
            os.mkdir(own)
            sims.append(stack.enter_context(Sim(cfg.sim, own, sim_options)))
        sim_cpu = sum(s.cpu_seconds() for s in sims)
        run = timed_run(cfg, command + [a for s in sims for a in ("--port", s.pty)], work)
        run.sim_cpu = sum(s.cpu_seconds() for s in sims) - sim_cpu
        run.downloads = [(float(m.group(2)), int(m.group(3)))
                         for m in DOWNLOAD.finditer(run.stdout)]
        return run


def label(case):
    kind, lines = case
    if kind == "all":
        return "%d line%s" % (lines, "" if lines == 1 else "s")
    return "first-time %d port%s" % (lines, "" if lines == 1 else "s")


def ok_median(runs, value):
    v = [value(r) for r in runs if r.ok]
    return statistics.median(v) if v else None


def fmt_ratio(runs, base):
    now, then = median(runs), median(base) if base else None
    if now is None or then is None:
        return ""
    return "  x%.2f" % (now / then)


def fmt_cpu(runs, lines):
    cpu = median_cpu(runs)
    if cpu is None:
        return ""
    sims = ok_median(runs, lambda r: r.sim_cpu)
    return "      fwloader CPU %5.2f s in all, %5.3f s a line; simulators' CPU %5.2f s" % (
        cpu, cpu / lines, sims)


def fmt_downloads(runs):
    # A converter's download: how long it took and how much of its line it kept busy.
    seconds = ok_median(runs, lambda r: max((d[0] for d in r.downloads), default=0.0))
    use = ok_median(runs, lambda r: min((d[1] for d in r.downloads), default=0))
    if seconds is None or not seconds:
        return ""
    return "      slowest download %5.2f s, lowest line use %d%%" % (seconds, use)


def int_list(text):
    return [int(x) for x in text.split(",") if x.strip()]


def main():
    end_on_signals()
    p = arguments(__doc__.splitlines()[0])
    p.add_argument("--lines", default="1,2,4,8",
                   help="lines updated at once by update --all (default 1,2,4,8; 0: none)")
    p.add_argument("--new-ports", default="1,3",
                   help="ports written at once by update --first-time (default 1,3; 0: none)")
    cfg = parse(p)
    lines = [n for n in int_list(cfg.lines) if n > 0]
    new_ports = [n for n in int_list(cfg.new_ports) if n > 0]
    if not lines and not new_ports:
        p.error("no case")

    started = time.monotonic()
    cases = [("all", n) for n in lines] + [("first-time", n) for n in new_ports]
    results = rounds(cfg.runs, cases, lambda case: one_run(cfg, case), label)

    sim = os.path.relpath(cfg.sim, ROOT)
    rep = ["fwloader on several lines at once, one thread a line, on %d CPU%s" % (
               os.cpu_count(), "" if os.cpu_count() == 1 else "s"),
           "  fwloader      " + os.path.relpath(cfg.fwloader, ROOT)]
    if lines:
        rep += ["  converter-sim %s %s, one a line" % (sim, " ".join(BUS)),
                "  fwloader " + " ".join(UPDATE_ALL) + " --port P1 --port P2 ..."]
    if new_ports:
        rep += ["  converter-sim %s %s, one a port" % (sim, " ".join(NEW)),
                "  fwloader " + " ".join(FIRST_TIME) + " --port P1 --port P2 ..."]
    rep += ["  %d run(s) per case, wall clock of the whole fwloader process, timeout %g s;" % (
                cfg.runs, cfg.timeout),
            "  CPU: user+sys, medians; a case counts only the runs whose fwloader exited 0"]
    if lines:
        rep.append("  goal: at most x%.2f of one line's wall clock at %d lines" % (
            GOAL_RATIO, GOAL_LINES))
    rep.append("")
    if lines:
        rep.append("update --all --quick, %d converters a line" % len(ADDRESSES))
        base = results.get(("all", 1))
        for n in lines:
            runs = results[("all", n)]
            rep.append("  %-9s %s%s" % (label(("all", n)), fmt_case(runs),
                                        fmt_ratio(runs, base) if n != 1 else ""))
            rep.extend(x for x in (fmt_cpu(runs, n), fmt_downloads(runs)) if x)
        now, then = median(results.get(("all", GOAL_LINES), [])), median(base or [])
        if now is not None and then is not None:
            rep.append("  %d lines: x%.2f of one line, goal at most x%.2f: %s" % (
                GOAL_LINES, now / then, GOAL_RATIO,
                "met" if now / then <= GOAL_RATIO else "not met"))
        rep.append("")
    if new_ports:
        rep.append("update --first-time --quick, one new converter a port")
        base = results.get(("first-time", 1))
        for n in new_ports:
            runs = results[("first-time", n)]
            rep.append("  %-9s %s%s" % ("%d port%s" % (n, "" if n == 1 else "s"),
                                        fmt_case(runs), fmt_ratio(runs, base) if n != 1 else ""))
            rep.extend(x for x in (fmt_cpu(runs, n), fmt_downloads(runs)) if x)
        rep.append("")
    rep.append("benchmark took %.0f s" % (time.monotonic() - started))
    print("\n".join(rep))


if __name__ == "__main__":
    main()
