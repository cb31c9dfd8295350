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
import statistics
import subprocess
import sys
import tempfile
import time

from simrun import ROOT, Sim, arguments, end_on_signals, median, parse, times

BAUD = 57600
ADDRESS = 1
COMMANDS = (("update", []), ("update --quick", ["--quick"]))


class Run:
    def __init__(self):
        self.rc = None
        self.seconds = None
        self.timed_out = False
        self.stderr = ""

    @property
    def ok(self):
        return self.rc == 0 and not self.timed_out

    def failure(self):
        if self.timed_out:
            return "timeout"
        lines = [l.strip() for l in self.stderr.splitlines() if l.strip()]
        return "exit %s: %s" % (self.rc, " / ".join(lines)[:160] or "(nothing on stderr)")


def one_run(cfg, latency_ms, extra):
    """A fresh simulator, one timed fwloader process."""
    run = Run()
    with tempfile.TemporaryDirectory(prefix="fwl-bench-") as work:
        with Sim(cfg.sim, work, ["--realistic", "--baud", str(BAUD), "--adapter-latency-ms",
                                  str(latency_ms)]) as sim:
            args = [cfg.fwloader, "update", "--port", sim.pty, "--address", str(ADDRESS),
                    "--baud", str(BAUD), "--no-log"] + extra
            start = time.perf_counter()
            try:
                done = subprocess.run(args, cwd=work, stdin=subprocess.DEVNULL,
                                      capture_output=True, text=True, errors="replace",
                                      timeout=cfg.timeout)
                run.rc, run.stderr = done.returncode, done.stderr
            except subprocess.TimeoutExpired:  # run() has killed and reaped fwloader
                run.timed_out = True
            run.seconds = time.perf_counter() - start
    return run


def fmt_case(runs):
    t = times(runs)
    if not t:
        return "no successful run (%s)" % "; ".join(r.failure() for r in runs[:3])
    text = "min %6.2f s  median %6.2f s  (%d run%s" % (
        min(t), statistics.median(t), len(runs), "" if len(runs) == 1 else "s")
    failed = [r for r in runs if not r.ok]
    if failed:
        text += ", %d failed: %s" % (len(failed), "; ".join(r.failure() for r in failed[:3]))
    return text + ")"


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

    results = {(l, name): [] for l in latencies for name, _ in COMMANDS}
    started = time.monotonic()
    # Round by round, so that a change in the machine's load spreads over all cases.
    for i in range(cfg.runs):
        for latency in latencies:
            for name, extra in COMMANDS:
                r = one_run(cfg, latency, extra)
                results[(latency, name)].append(r)
                print("  [%d/%d latency %d ms, %s] %.2f s, %s" % (
                    i + 1, cfg.runs, latency, name, r.seconds,
                    "ok" if r.ok else r.failure()), file=sys.stderr, flush=True)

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
