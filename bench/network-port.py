#!/usr/bin/python3
"""Times fwloader's update through a device server (Debian's ser2net) against the pty directly.

Every run gets a fresh simulated converter at 57600 baud with the line's timing (--realistic),
reached in one of these ways:
  pty                 its pseudo-terminal directly
  rfc2217 tuned       ser2net, Telnet with RFC 2217 (its line at 9600 baud until fwloader sets
                      57600), dev-to-net-bufsize 1024 and chardelay off
  rfc2217 as shipped  the same with ser2net's defaults
  socket tuned        ser2net raw TCP, its line at 57600 baud, tuned as above
  socket as shipped   the same with ser2net's defaults
  adapter 1 ms/16 ms  the pty behind a simulated USB adapter's latency timer
and update --quick and the scan at 57600 baud over the pty and over RFC 2217. The wall clock of the whole fwloader
process is measured; the report gives min and median per case and the ratio to the pty. It
never fails on a figure.

    /usr/bin/python3 bench/network-port.py [--runs N] [--cases a,b] [--fwloader P] [--sim P]
                                            [--timeout S]
"""

import os
import tempfile
import time

from simrun import (ROOT, Ser2net, Sim, arguments, end_on_signals, fmt_case, median, parse,
                    rounds, timed_run)

BAUD = 57600
ADDRESS = 1

# name: (how the line is reached, converter-sim options beyond --realistic --baud, command)
CASES = {
    "pty": ("pty", [], "update"),
    "rfc2217 tuned": (("rfc2217", True), [], "update"),
    "rfc2217 as shipped": (("rfc2217", False), [], "update"),
    "socket tuned": (("socket", True), [], "update"),
    "socket as shipped": (("socket", False), [], "update"),
    "adapter 1 ms": ("pty", ["--adapter-latency-ms", "1"], "update"),
    "adapter 16 ms": ("pty", ["--adapter-latency-ms", "16"], "update"),
    "quick pty": ("pty", [], "quick"),
    "quick rfc2217 tuned": (("rfc2217", True), [], "quick"),
    "scan pty": ("pty", [], "scan"),
    "scan rfc2217 tuned": (("rfc2217", True), [], "scan"),
}
BASES = {"update": "pty", "quick": "quick pty", "scan": "scan pty"}


def command(name, port):
    if name == "scan":
        return ["scan", "--port", port, "--baud", str(BAUD)]
    update = ["update", "--port", port, "--address", str(ADDRESS), "--baud", str(BAUD), "--no-log"]
    return update + (["--quick"] if name == "quick" else [])


def one_run(cfg, case):
    """A fresh simulator (and server), one timed fwloader process."""
    reach, sim_options, name = CASES[case]
    with tempfile.TemporaryDirectory(prefix="fwl-bench-") as work:
        with Sim(cfg.sim, work, ["--realistic", "--baud", str(BAUD)] + sim_options) as sim:
            if reach == "pty":
                return timed_run(cfg, command(name, sim.pty), work)
            kind, tuned = reach
            line = "9600n81" if kind == "rfc2217" else "%dn81" % BAUD
            with Ser2net(work, sim.pty, rfc2217=kind == "rfc2217", line=line,
                         tuned=tuned) as server:
                return timed_run(cfg, command(name, server.url), work)


def main():
    end_on_signals()
    p = arguments(__doc__.splitlines()[0])
    p.add_argument("--cases", default=",".join(CASES),
                   help="comma-separated, of: " + ", ".join(CASES))
    cfg = parse(p)
    cases = [c.strip() for c in cfg.cases.split(",") if c.strip()]
    unknown = [c for c in cases if c not in CASES]
    if unknown:
        p.error("unknown case: " + ", ".join(unknown))

    started = time.monotonic()
    results = rounds(cfg.runs, cases, lambda case: one_run(cfg, case))

    rep = ["fwloader through a device server (ser2net) and a USB adapter's latency timer",
           "  fwloader      " + os.path.relpath(cfg.fwloader, ROOT),
           "  converter-sim " + os.path.relpath(cfg.sim, ROOT) + " --realistic --baud %d" % BAUD,
           "  update --port P --address %d --baud %d --no-log [--quick]; scan --port P --baud %d" % (
               ADDRESS, BAUD, BAUD),
           "  %d run(s) per case, wall clock of the whole fwloader process, timeout %g s" % (
               cfg.runs, cfg.timeout), ""]
    for case in cases:
        line = "  %-19s %s" % (case, fmt_case(results[case]))
        base = BASES[CASES[case][2]]
        now, then = median(results[case]), median(results.get(base, []))
        if case != base and now is not None and then is not None:
            line += "  x%.2f %s" % (now / then, base)
        rep.append(line)
    rep.append("")
    rep.append("benchmark took %.0f s" % (time.monotonic() - started))
    print("\n".join(rep))


if __name__ == "__main__":
    main()
