"""What the benchmark scripts share: the programs to time, and converter-sim as a process of
its own that is always ended by its pid."""

import argparse
import os
import signal
import statistics
import subprocess
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SIM_READY_S = 20.0
SIM_STOP_S = 20.0
READY_POLL_S = 0.02


def default_program(*parts):
    # A Release build first: a Debug fwloader's own work would blur the figures.
    for build in ("bench", "test"):
        path = os.path.join(ROOT, "build", build, *parts)
        if os.access(path, os.X_OK):
            return path
    return os.path.join(ROOT, "build", "test", *parts)


class Sim:
    """One converter-sim process; always ended by its pid, also on errors and Ctrl-C."""

    def __init__(self, program, workdir, args):
        self.log = os.path.join(workdir, "sim.log")
        self.out = os.path.join(workdir, "sim.out")
        with open(self.out, "wb") as out, open(self.log, "wb") as err:
            self.proc = subprocess.Popen([program] + args, stdout=out, stderr=err,
                                         stdin=subprocess.DEVNULL)
        self.pty = self._wait_ready()

    def _wait_ready(self):
        # stdout goes to a file, not a pipe, so a chatty simulator can never block on it.
        give_up = time.monotonic() + SIM_READY_S
        while time.monotonic() < give_up:
            with open(self.out, encoding="utf-8", errors="replace") as f:
                first = f.readline()
            if first.endswith("\n") and first.startswith("PTY "):
                return first.split()[1]
            if self.proc.poll() is not None:
                break
            time.sleep(READY_POLL_S)
        self.stop()
        with open(self.log, encoding="utf-8", errors="replace") as f:
            raise RuntimeError("converter-sim did not get ready: " + f.read()[-500:])

    def stop(self):
        if self.proc.poll() is None:
            os.kill(self.proc.pid, signal.SIGTERM)
            try:
                self.proc.wait(timeout=SIM_STOP_S)
            except subprocess.TimeoutExpired:
                os.kill(self.proc.pid, signal.SIGKILL)
                self.proc.wait()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


def stop_on_signal(signum, frame):
    # Unwinds through the with-blocks, so the simulator and its temp dir go too.
    raise SystemExit(128 + signum)


def end_on_signals():
    signal.signal(signal.SIGTERM, stop_on_signal)
    signal.signal(signal.SIGINT, stop_on_signal)


def times(runs):
    """The seconds of the runs that succeeded."""
    return [r.seconds for r in runs if r.ok]


def median(runs):
    t = times(runs)
    return statistics.median(t) if t else None


def arguments(description):
    """The options every benchmark takes: the programs, the runs, a run's timeout."""
    p = argparse.ArgumentParser(description=description)
    p.add_argument("--fwloader", default=default_program("cli", "fwloader"))
    p.add_argument("--sim", default=default_program("sim", "converter-sim"))
    p.add_argument("--runs", type=int, default=3, help="timed runs per case (default 3)")
    p.add_argument("--timeout", type=float, default=300.0, help="seconds per fwloader run")
    return p


def parse(p, *more_paths):
    """The options, once the programs and files they name are there."""
    cfg = p.parse_args()
    for path in (cfg.fwloader, cfg.sim) + more_paths:
        if not os.path.exists(path):
            p.error("not found: " + path)
    return cfg
