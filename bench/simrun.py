"""What the benchmark scripts share: the programs to time, and converter-sim and ser2net as
processes of their own that are always ended by their pids."""

import argparse
import os
import resource
import shutil
import signal
import socket
import statistics
import subprocess
import sys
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


class Child:
    """A process of the benchmark's own (self.proc), ended by its pid when the with-block ends,
    also on errors and Ctrl-C."""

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


class Sim(Child):
    """One converter-sim process."""

    def __init__(self, program, workdir, args):
        self.log = os.path.join(workdir, "sim.log")
        self.out = os.path.join(workdir, "sim.out")
        with open(self.out, "wb") as out, open(self.log, "wb") as err:
            self.proc = subprocess.Popen([program] + args, stdout=out, stderr=err,
                                         stdin=subprocess.DEVNULL)
        self.pty = self._wait_ready()

    def cpu_seconds(self):
        """User and system time the simulator has used so far (while it runs)."""
        with open("/proc/%d/stat" % self.proc.pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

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



def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def listening(port):
    # /proc/net/tcp, not a connect: a connection would open the served line.
    wanted = "0100007F:%04X" % port
    with open("/proc/net/tcp") as table:
        return any(f[1] == wanted and f[3] == "0A"
                   for f in (line.split() for line in table) if len(f) > 3)


class Ser2net(Child):
    """Debian's ser2net in the foreground serving one line on 127.0.0.1, ended by its pid.
    rfc2217: Telnet with RFC 2217, else raw TCP; line: the serial settings it starts with;
    tuned: a buffer that holds a whole reply and no delay between bytes, else as Debian ships
    it."""

    def __init__(self, workdir, device, rfc2217=True, line="9600n81", tuned=True):
        self.port = free_port()
        self.url = "%s://127.0.0.1:%d" % ("rfc2217" if rfc2217 else "socket", self.port)
        config = os.path.join(workdir, "ser2net.yaml")
        with open(config, "w") as f:
            f.write("%%YAML 1.1\n---\nconnection: &line\n"
                    "  accepter: %stcp,127.0.0.1,%d\n"
                    "  connector: serialdev,%s,%s,local\n" % (
                        "telnet(rfc2217)," if rfc2217 else "", self.port, device, line))
            if tuned:
                f.write("  options:\n    dev-to-net-bufsize: 1024\n    chardelay: false\n")
        program = shutil.which("ser2net") or "/usr/sbin/ser2net"
        self.proc = subprocess.Popen([program, "-n", "-u", "-c", config],
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        give_up = time.monotonic() + SIM_READY_S
        while not listening(self.port):
            if self.proc.poll() is not None or time.monotonic() > give_up:
                self.stop()
                raise RuntimeError("ser2net did not listen on port %d" % self.port)
            time.sleep(READY_POLL_S)



def stop_on_signal(signum, frame):
    # Unwinds through the with-blocks, so the simulator and its temp dir go too.
    raise SystemExit(128 + signum)


def end_on_signals():
    signal.signal(signal.SIGTERM, stop_on_signal)
    signal.signal(signal.SIGINT, stop_on_signal)


class Run:
    """One fwloader process: its exit code, wall clock, CPU time (user and system) and
    output."""

    def __init__(self):
        self.rc = None
        self.seconds = None
        self.cpu = None
        self.timed_out = False
        self.stdout = ""
        self.stderr = ""

    @property
    def ok(self):
        return self.rc == 0 and not self.timed_out

    def failure(self):
        if self.timed_out:
            return "timeout"
        # The last lines: with several lines at once the failure comes after the others' news.
        lines = [l.strip() for l in self.stderr.splitlines() if l.strip()]
        return "exit %s: %s" % (self.rc, " / ".join(lines)[-160:] or "(nothing on stderr)")


def rounds(runs, cases, one_run, label=str):
    """The runs of every case, round by round, so that a change in the machine's load spreads
    over all cases; each run reported on stderr as it ends."""
    results = {case: [] for case in cases}
    for i in range(runs):
        for case in cases:
            r = one_run(case)
            results[case].append(r)
            print("  [%d/%d %s] %.2f s, %s" % (i + 1, runs, label(case), r.seconds,
                                               "ok" if r.ok else r.failure()),
                  file=sys.stderr, flush=True)
    return results


def timed_run(cfg, args, workdir):
    """fwloader with args, timed as a whole process in workdir. Its CPU time is what the
    children reaped meanwhile used: fwloader is the only one (the simulators and servers are
    reaped when their with-blocks end)."""
    run = Run()
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    start = time.perf_counter()
    try:
        done = subprocess.run([cfg.fwloader] + args, cwd=workdir, stdin=subprocess.DEVNULL,
                              capture_output=True, text=True, errors="replace",
                              timeout=cfg.timeout)
        run.rc, run.stdout, run.stderr = done.returncode, done.stdout, done.stderr
    except subprocess.TimeoutExpired:  # run() has killed and reaped fwloader
        run.timed_out = True
    run.seconds = time.perf_counter() - start
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    run.cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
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


def times(runs):
    """The seconds of the runs that succeeded."""
    return [r.seconds for r in runs if r.ok]


def median(runs):
    t = times(runs)
    return statistics.median(t) if t else None


def median_cpu(runs):
    """The median CPU time of fwloader over the runs that succeeded."""
    t = [r.cpu for r in runs if r.ok and r.cpu is not None]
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
