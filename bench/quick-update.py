#!/usr/bin/python3
"""Times fwloader's quick update against the standard procedure on converter-sim.

Every run gets a fresh simulated converter at 57600 baud with the line's timing
(--realistic), so the wall clock of the fwloader process is what a technician would wait.
The report gives the figures beside their targets; it measures and never fails on a figure.

    /usr/bin/python3 bench/quick-update.py [--runs N] [--quick-only] [--skip-noise]
                                            [--parts 1,2,3,4,5] [--fwloader P] [--sim P]
"""

import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

from simrun import ROOT, Sim, arguments, end_on_signals, median, parse, times

FIRMWARE = os.path.join(ROOT, "resources", "firmware.hex")
BAUD = 57600
ADDRESS = 1
BITS_PER_BYTE = 10  # start, 8 data, stop
FLOOR_EXTRA_S = 0.2
SECTOR = 512
FLASH_BASE = 0x4000
RESUME_END = 0x8C00  # 30 of the image's 36 sectors lie below it

TARGET_QUICK_FLOOR = 1.10
TARGET_QUICK_STANDARD = 0.70
TARGET_PRELOADED = 0.45
TARGET_RESUME_ERASED = 7

SUMMARY = re.compile(
    r"(\d+) bytes of firmware in (\d+) pages, (?:(\d+) sectors kept, (\d+) erased|(\d+) sectors erased)")
FRAME = re.compile(r"\]\s+(?:.*?: )?(rx|tx) ((?:[0-9A-F]{2}(?: |$))+)")
WRONG_SPEED = re.compile(r"ignored at a wrong line speed: ((?:[0-9A-F]{2}(?: |$))+)")


class Run:
    def __init__(self):
        self.rc = None
        self.seconds = None
        self.timed_out = False
        self.stdout = ""
        self.stderr = ""
        self.kept = self.erased = None
        self.trouble = 0
        self.rx = self.tx = self.wrong_speed = self.flips = 0
        self.flash_ok = None  # image sectors of the flash equal the firmware

    @property
    def ok(self):
        return self.rc == 0 and not self.timed_out

    @property
    def wire_bytes(self):
        return self.rx + self.tx

    def last_error(self):
        # fwloader puts its failure on stderr; stdout only has the steps reached.
        lines = [l.strip() for l in self.stderr.splitlines() if l.strip()]
        return " / ".join(lines)[:160] if lines else "(nothing on stderr)"


def count_log(run, path):
    with open(path, encoding="utf-8", errors="replace") as f:
        for line in f:
            m = FRAME.search(line)
            if m:
                n = len(m.group(2).split())
                if m.group(1) == "rx":
                    run.rx += n
                else:
                    run.tx += n
                continue
            m = WRONG_SPEED.search(line)
            if m:
                run.wrong_speed += len(m.group(1).split())
            elif "noise: bit" in line:
                run.flips += 1


def parse_summary(run):
    for line in run.stdout.splitlines():
        m = SUMMARY.search(line)
        if m:
            if m.group(3) is not None:
                run.kept, run.erased = int(m.group(3)), int(m.group(4))
            else:
                run.kept, run.erased = None, int(m.group(5))
        if line.startswith("Line trouble"):
            run.trouble += 1


def one_run(cfg, sim_options, command, extra, flash_check=False):
    """A fresh simulator, one timed fwloader process, then the simulator's log and flash."""
    run = Run()
    with tempfile.TemporaryDirectory(prefix="fwl-bench-") as work:
        flash = os.path.join(work, "flash.bin")
        options = list(sim_options) + (["--flash-out", flash] if flash_check else [])
        with Sim(cfg.sim, work, ["--realistic", "--baud", str(BAUD), "--address", str(ADDRESS),
                                  "-v"] + options) as sim:
            args = [cfg.fwloader, command, "--port", sim.pty, "--address", str(ADDRESS),
                    "--baud", str(BAUD), "--no-log"] + extra
            start = time.perf_counter()
            try:
                done = subprocess.run(args, cwd=work, stdin=subprocess.DEVNULL,
                                      capture_output=True, text=True, errors="replace",
                                      timeout=cfg.timeout)
                run.seconds = time.perf_counter() - start
                run.rc, run.stdout, run.stderr = done.returncode, done.stdout, done.stderr
            except subprocess.TimeoutExpired as e:  # run() has killed and reaped fwloader
                run.seconds = time.perf_counter() - start
                run.timed_out = True
                run.stdout = (e.stdout or b"").decode(errors="replace") if isinstance(
                    e.stdout, bytes) else (e.stdout or "")
        # The simulator has ended here: its log is complete and its flash file written.
        count_log(run, sim.log)
        parse_summary(run)
        if flash_check:
            run.flash_ok = flash_matches(cfg, flash) if os.path.exists(flash) else False
    return run


def series(cfg, sim_options, command, extra, runs, label):
    out = []
    for i in range(runs):
        r = one_run(cfg, sim_options, command, extra)
        out.append(r)
        state = "exit %s" % ("timeout" if r.timed_out else r.rc)
        print("  [%s %d/%d] %.2f s, %s" % (label, i + 1, runs, r.seconds, state),
              file=sys.stderr, flush=True)
    return out


# --- the firmware as the flash should hold it ---------------------------------------------

def image_sectors():
    """Start addresses of the sectors the HEX file writes (record types 00 and 01 only)."""
    sectors = set()
    with open(FIRMWARE) as f:
        for line in f:
            line = line.strip()
            if not line.startswith(":") or int(line[7:9], 16) != 0:
                continue
            count, address = int(line[1:3], 16), int(line[3:7], 16)
            for a in range(address, address + count):
                sectors.add(a - a % SECTOR)
    return sorted(sectors)


def expected_flash(work):
    """0x4000..0xFFFF as the HEX text orders its bytes, the rest 0xFF (srec_cat does it)."""
    out = os.path.join(work, "firmware.bin")
    subprocess.run(["srec_cat", FIRMWARE, "-intel", "-fill", "0xFF", "0x4000", "0x10000",
                    "-offset", "-0x4000", "-o", out, "-binary"], check=True, timeout=60)
    with open(out, "rb") as f:
        return f.read()


def sector_ranges(sectors):
    spans = []
    for s in sectors:
        if spans and spans[-1][1] == s:
            spans[-1][1] = s + SECTOR
        else:
            spans.append([s, s + SECTOR])
    return ", ".join("0x%04X..0x%04X" % (a, b - 1) for a, b in spans)


def flash_matches(cfg, path):
    # Both procedures erase only the image's sectors; the rest keeps the old firmware, so only
    # those sectors are compared.
    with open(path, "rb") as f:
        data = f.read()
    if len(data) < 0x10000:
        return False
    got = data[FLASH_BASE:0x10000]
    for s in cfg.sectors:
        o = s - FLASH_BASE
        if got[o:o + SECTOR] != cfg.expected[o:o + SECTOR]:
            return False
    return True


# --- report helpers ------------------------------------------------------------------------

def fmt_times(runs):
    t = times(runs)
    failed = len(runs) - len(t)
    if not t:
        return "no successful run (%s)" % describe_failures(runs)
    text = "min %6.2f s  median %6.2f s  (%d run%s" % (
        min(t), statistics.median(t), len(runs), "" if len(runs) == 1 else "s")
    text += ", %d failed: %s)" % (failed, describe_failures(runs)) if failed else ")"
    return text


def describe_failures(runs):
    bad = [r for r in runs if not r.ok]
    return "; ".join("timeout" if r.timed_out else "exit %d: %s" % (r.rc, r.last_error())
                     for r in bad[:3])


def ratio(a, b):
    return a / b if a is not None and b else None


def verdict(value, target, smaller=True):
    if value is None:
        return "n/a"
    met = value <= target if smaller else value >= target
    return "met" if met else "NOT met"


def fmt_ratio(name, value, target):
    shown = "%.2f" % value if value is not None else " n/a"
    return "  %-24s %5s   (target <= %.2f)  %s" % (name, shown, target, verdict(value, target))


def sectors_text(runs):
    seen = sorted({(r.kept, r.erased) for r in runs if r.ok and r.erased is not None},
                  key=lambda ke: (ke[0] is None, ke[0] or 0, ke[1]))
    return ", ".join(("%d kept, " % k if k is not None else "") + "%d erased" % e
                     for k, e in seen) or "no summary line"


# --- the parts -----------------------------------------------------------------------------

def part_old_firmware(cfg, rep):
    rep.append("1. Device holding an old firmware: update vs update --quick")
    std = [] if cfg.quick_only else series(cfg, [], "update", [], cfg.runs, "1 standard")
    quick = series(cfg, [], "update", ["--quick"], cfg.runs, "1 quick")
    if std:
        rep.append("  standard update          " + fmt_times(std))
    rep.append("  update --quick           " + fmt_times(quick))
    rep.append("  quick summary            " + sectors_text(quick))
    ok = [r for r in quick if r.ok]
    if ok:
        by_bytes = sorted(ok, key=lambda r: r.wire_bytes)
        mid = by_bytes[len(by_bytes) // 2]
        b = [r.wire_bytes for r in by_bytes]
        floor = mid.wire_bytes * BITS_PER_BYTE / BAUD + FLOOR_EXTRA_S
        rep.append("  bytes on the wire        %d (master %d, converter %d)%s" % (
            mid.wire_bytes, mid.rx, mid.tx,
            "" if b[0] == b[-1] else ", runs %d..%d" % (b[0], b[-1])))
        if any(r.wrong_speed for r in ok):
            rep.append("  bytes at a wrong speed   %d" % max(r.wrong_speed for r in ok))
        rep.append("  floor                    %.2f s  (bytes x %d / %d + %.1f s)" % (
            floor, BITS_PER_BYTE, BAUD, FLOOR_EXTRA_S))
        rep.append(fmt_ratio("quick / floor", ratio(median(quick), floor), TARGET_QUICK_FLOOR))
    rep.append(fmt_ratio("quick / standard", ratio(median(quick), median(std)), TARGET_QUICK_STANDARD))
    cfg.standard_old = median(std)


def part_preloaded(cfg, rep):
    rep.append("2. Device already holding the image (--preload): update --quick")
    pre = ["--preload", FIRMWARE]
    std = [] if cfg.quick_only else series(cfg, pre, "update", [], cfg.runs, "2 standard")
    quick = series(cfg, pre, "update", ["--quick"], cfg.runs, "2 quick")
    if std:
        rep.append("  standard update          " + fmt_times(std))
    rep.append("  update --quick           " + fmt_times(quick))
    counts = sorted({(r.kept, r.erased) for r in quick if r.ok and r.erased is not None})
    expected = counts == [(len(cfg.sectors), 0)]
    rep.append("  quick summary            %s  (expected %d kept, 0 erased: %s)" % (
        sectors_text(quick), len(cfg.sectors), "yes" if expected else "NO"))
    base = median(std) if std else cfg.standard_old
    rep.append(fmt_ratio("quick / standard", ratio(median(quick), base), TARGET_PRELOADED))


def part_resume(cfg, rep):
    rep.append("3. Resume, boot loader waiting, %d of %d sectors written (--preload-end 0x%04X)"
               % (sum(1 for s in cfg.sectors if s < RESUME_END), len(cfg.sectors), RESUME_END))
    opts = ["--in-loader", "--preload", FIRMWARE, "--preload-end", "0x%X" % RESUME_END]
    std = [] if cfg.quick_only else series(cfg, opts, "update", ["--resume"], cfg.runs,
                                           "3 standard")
    quick = series(cfg, opts, "update", ["--quick", "--resume"], cfg.runs, "3 quick")
    if std:
        rep.append("  update --resume          " + fmt_times(std))
    rep.append("  update --quick --resume  " + fmt_times(quick))
    if std:
        rep.append("  standard summary         " + sectors_text(std))
    rep.append("  quick summary            " + sectors_text(quick))
    erased = [r.erased for r in quick if r.ok and r.erased is not None]
    worst = max(erased) if erased else None
    rep.append("  %-24s %5s   (target <= %d)  %s" % (
        "sectors erased (quick)", worst if worst is not None else "n/a", TARGET_RESUME_ERASED,
        verdict(worst, TARGET_RESUME_ERASED)))
    rep.append("  %-24s %5s" % ("quick / standard", "%.2f" % ratio(median(quick), median(std))
                                 if ratio(median(quick), median(std)) else " n/a"))


def noise_series(cfg, probability, seeds, label):
    runs = []
    for seed in seeds:
        r = one_run(cfg, ["--noise", str(probability), "--seed", str(seed)], "update",
                    ["--quick"], flash_check=True)
        r.seed = seed
        runs.append(r)
        state = "timeout" if r.timed_out else "exit %d" % r.rc
        print("  [%s seed %d] %.2f s, %s, flash %s, %d flips, %d line trouble" % (
            label, seed, r.seconds, state, "equal" if r.flash_ok else "differs", r.flips,
            r.trouble), file=sys.stderr, flush=True)
    return runs


def noise_block(rep, probability, runs, clean):
    ok = [r for r in runs if r.ok]
    false_success = [r for r in ok if not r.flash_ok]
    hung = [r for r in runs if r.timed_out]
    rep.append("  noise %g, seeds %s:" % (probability, ",".join(str(r.seed) for r in runs)))
    rep.append("    successes %d of %d, failures %d, hung (timeout) %d, false success %d" % (
        len(ok), len(runs), len(runs) - len(ok) - len(hung), len(hung), len(false_success)))
    if ok:
        rep.append("    times of successes   min %.2f s  median %.2f s  max %.2f s" % (
            min(times(ok)), statistics.median(times(ok)), max(times(ok))))
    if ok and clean.ok and sum(r.flips for r in ok):
        # What one flipped byte costs, over the clean run's time.
        extra = statistics.median(times(ok)) - clean.seconds
        rep.append("    cost of a flipped byte  %.2f s  ((median - clean %.2f s) / median flips %g)"
                   % (extra / statistics.median(r.flips for r in ok), clean.seconds,
                      statistics.median(r.flips for r in ok)))
    rep.append("    flash equals firmware after a success: %d of %d" % (
        sum(1 for r in ok if r.flash_ok), len(ok)))
    rep.append("    %4s  %-7s %9s  %5s  %7s  %-18s  %s" % (
        "seed", "exit", "time", "flips", "trouble", "sectors", "flash"))
    for r in runs:
        rep.append("    %4d  %-7s %7.2f s  %5d  %7d  %-18s  %s" % (
            r.seed, "timeout" if r.timed_out else r.rc, r.seconds, r.flips, r.trouble,
            sectors_text([r]) if r.ok else "-",
            "equal" if r.flash_ok else "differs"))
    for r in runs:
        if not r.ok:
            rep.append("    seed %d: %s" % (r.seed, r.last_error()))


def part_noise(cfg, rep):
    rep.append("4. Noisy line: update --quick, flash compared with the image afterwards")
    # A clean run first: the comparison itself must say "equal" when nothing went wrong.
    clean = one_run(cfg, [], "update", ["--quick"], flash_check=True)
    rep.append("  clean run check          exit %s, flash %s (%d image sectors compared)" % (
        clean.rc, "equal" if clean.flash_ok else "DIFFERS: the comparison is not to be trusted",
        len(cfg.sectors)))
    noise_block(rep, 1e-3, noise_series(cfg, 1e-3, range(1, cfg.seeds + 1), "1e-3"), clean)
    noise_block(rep, 1e-2, noise_series(cfg, 1e-2, range(1, cfg.heavy_seeds + 1), "1e-2"),
                clean)


def part_verify(cfg, rep):
    rep.append("5. verify on a device holding the image")
    runs = series(cfg, ["--preload", FIRMWARE], "verify", [], cfg.runs, "5 verify")
    rep.append("  verify                   " + fmt_times(runs))
    codes = sorted({"timeout" if r.timed_out else str(r.rc) for r in runs})
    rep.append("  exit codes               %s  (0: holds the carried firmware)" % ", ".join(codes))


def main():
    end_on_signals()
    p = arguments(__doc__.splitlines()[0])
    p.add_argument("--quick-only", action="store_true",
                   help="skip the standard procedure's runs (their ratios show n/a)")
    p.add_argument("--skip-noise", action="store_true", help="leave out the noisy-line runs")
    p.add_argument("--parts", default="1,2,3,4,5", help="numbered sections of the report to run, e.g. 1,3")
    p.add_argument("--seeds", type=int, default=10, help="seeds at noise 1e-3 (default 10)")
    p.add_argument("--heavy-seeds", type=int, default=3, help="seeds at noise 1e-2 (default 3)")
    cfg = parse(p, FIRMWARE)
    parts = {int(x) for x in cfg.parts.split(",") if x.strip()}
    if cfg.skip_noise:
        parts.discard(4)
    if 4 in parts and not shutil.which("srec_cat"):
        p.error("the noisy-line runs need srec_cat (package srecord); or use --skip-noise")

    cfg.sectors = image_sectors()
    cfg.standard_old = None
    if 4 in parts:
        with tempfile.TemporaryDirectory(prefix="fwl-bench-") as work:
            cfg.expected = expected_flash(work)

    rep = ["fwloader quick update benchmark",
           "  fwloader      " + os.path.relpath(cfg.fwloader, ROOT),
           "  converter-sim " + os.path.relpath(cfg.sim, ROOT) +
           " --realistic --baud %d --address %d" % (BAUD, ADDRESS),
           "  firmware      resources/firmware.hex, %d sectors: %s" % (
               len(cfg.sectors), sector_ranges(cfg.sectors)),
           "  %d run(s) per case, wall clock of the whole fwloader process, timeout %g s" % (
               cfg.runs, cfg.timeout), ""]
    started = time.monotonic()
    for number, part in ((1, part_old_firmware), (2, part_preloaded), (3, part_resume),
                         (4, part_noise), (5, part_verify)):
        if number in parts:
            part(cfg, rep)
            rep.append("")
    rep.append("benchmark took %.0f s" % (time.monotonic() - started))
    print("\n".join(rep))


if __name__ == "__main__":
    main()
