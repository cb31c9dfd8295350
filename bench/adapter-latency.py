#!/usr/bin/python3
"""Times fwloader's update behind a USB serial adapter's latency timer on converter-sim.

An FTDI adapter passes received bytes on to the host only when 62 are pending or when its
latency timer has run out since the last byte came: 16 ms by default, 1 ms when tuned. Every
run gets a fresh simulated converter at 57600 baud with the line's timing (--realistic) and
--adapter-latency-ms L, and the wall clock of the whole fwloader process is measured. The
report gives min and median per case and what the latency adds over none; it never fails on
a figure.

    /usr/bin/python3 bench/adapter-latency.py [--runs N] [--latencies 0,1,16]
                                               [--fwloader P] [--sim P] [--timeout S]
"""

import os
import tempfile
import time

from simrun import (ROOT, Sim, arguments, end_on_signals, fmt_case, median, parse, rounds,
                    timed_run)

BAUD = 57600
ADDRESS = 1
COMMANDS = (("update", []), ("update --quick", ["--quick"]))


def one_run(cfg, latency_ms, extra):
    """A fresh simulator, one timed fwloader process."""
    with tempfile.TemporaryDirectory(prefix="fwl-bench-") as work:
        with Sim(cfg.sim, work, ["--realistic", "--baud", str(BAUD), "--adapter-latency-ms",
                                  str(latency_ms)]) as sim:
            return timed_run(cfg, ["update", "--port", sim.pty, "--address", str(ADDRESS),
                                   "--baud", str(BAUD), "--no-log"] + extra, work)


def fmt_added(runs, base):
    now, then = median(runs), median(base)
    if now is None or then is None:
        return ""
    return "  %+6.2f s (x%.2f) over no latency" % (now - then, now / then)


def main():
    end_on_signals()
    p = arguments(__doc__.splitlines()[0])
    p.add_argument("--latencies", default="0,1,16",
                   help="adapter latency timers in ms, 0 for none (default 0,1,16)")
    cfg = parse(p)
    latencies = [int(x) for x in cfg.latencies.split(",") if x.strip()]

    started = time.monotonic()
    cases = [(latency, name) for latency in latencies for name, _ in COMMANDS]
    results = rounds(cfg.runs, cases, lambda case: one_run(cfg, case[0], dict(COMMANDS)[case[1]]),
                     lambda case: "latency %d ms, %s" % case)

    rep = ["fwloader update behind a USB adapter's latency timer",
           "  fwloader      " + os.path.relpath(cfg.fwloader, ROOT),
           "  converter-sim " + os.path.relpath(cfg.sim, ROOT) +
           " --realistic --baud %d --adapter-latency-ms L" % BAUD,
           "  fwloader update --port P --address %d --baud %d --no-log [--quick]" % (
               ADDRESS, BAUD),
           "  %d run(s) per case, wall clock of the whole fwloader process, timeout %g s" % (
               cfg.runs, cfg.timeout), ""]
    for name, _ in COMMANDS:
        rep.append(name)
        base = results.get((0, name))
        for latency in latencies:
            runs = results[(latency, name)]
            line = "  latency %3d ms   %s" % (latency, fmt_case(runs))
            if base is not None and latency != 0:
                line += fmt_added(runs, base)
            rep.append(line)
        rep.append("")
    rep.append("benchmark took %.0f s" % (time.monotonic() - started))
    print("\n".join(rep))


if __name__ == "__main__":
    main()
