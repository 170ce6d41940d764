#!/usr/bin/env python3
"""Runs pcsc_bench on pcsc-lite and on morvex in turn and writes the report.

Started by scripts/bench, which builds first. This script starts what each
stack needs and stops everything it started, whatever happens:

  pcsc-lite: pcscd -f with vsmartcard's vpcd driver on a port of our own (in a
             mount namespace of its own when the machine allows, so that its
             socket is ours alone), and `morvex-sim vicc-card` playing the card
             for vpcd (the native test card);
  morvex:    `morvex-sim serve` with the default devices (a token with the
             native test card, a contactless reader); the library loaded from
             build/lib/pcsclite with the hidapi substitute; logging off (an
             empty SystemDrive without sc-log).

The two stacks run in turn, A B A B ..., for every measurement.

Real programs (opensc-tool, pkcs11-tool, pcsc_scan) run first, unchanged, on
both stacks with the same readers: for morvex a `morvex-sim serve` of their
own with a token carrying the native test card and an empty token, as vpcd
offers the card in one slot beside an empty one. Each command's wall time is
the median of --program-runs runs, after one run of each that is not counted.
"""
import argparse
import datetime
import json
import os
import platform
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import report  # noqa: E402

PCSC_READER = "Virtual PCD 00 00"
PCSC_EMPTY_READER = "Virtual PCD 00 01"
MVX_READER = "Morvex Token 00"
# The readers of the real-program runs: pcscd's two vpcd slots, one with the
# card; for morvex a token with the card and an empty one.
PROGRAMS_SCENARIO = "token name=token\ntoken name=empty inserted=0\n"
PROGRAMS = [
    ("opensc_atr", ["opensc-tool", "-a"]),
    ("opensc_select", ["opensc-tool", "-s", "00A4040000"]),
    ("pkcs11_slots", ["pkcs11-tool", "-L"]),
    ("pcsc_scan_readers", ["pcsc_scan", "-r"]),
]


def end_process(p):
    """SIGTERM, then SIGKILL after 5 s; nothing for a process that has ended."""
    if p.poll() is not None:
        return
    p.send_signal(signal.SIGTERM)
    try:
        p.wait(5)
    except subprocess.TimeoutExpired:
        p.kill()
        p.wait()


class Services:
    """The processes this run started; stop() ends them all."""

    def __init__(self):
        self.procs = []

    def start(self, name, argv, env=None, **kw):
        log = open(os.path.join(self.tmp, name + ".log"), "w")
        p = subprocess.Popen(argv, env=env, stdout=log, stderr=subprocess.STDOUT,
                             stdin=subprocess.DEVNULL, **kw)
        self.procs.append((name, p))
        return p

    def stop(self):
        for name, p in reversed(self.procs):
            end_process(p)
        self.procs = []


def wait_for(cond, seconds, what):
    end = time.time() + seconds
    while time.time() < end:
        if cond():
            return
        time.sleep(0.1)
    raise RuntimeError("timed out waiting for " + what)


def port_free(port):
    s = socket.socket()
    try:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind(("127.0.0.1", port))
        return True
    except OSError:
        return False
    finally:
        s.close()


class Bench:
    def __init__(self, args):
        self.args = args
        self.build = os.path.abspath(args.build)
        self.client = os.path.join(self.build, "bin", "pcsc_bench")
        self.sim = os.path.join(self.build, "bin", "morvex-sim")
        self.tmp = tempfile.mkdtemp(prefix="mvx-bench-")
        self.services = Services()
        self.services.tmp = self.tmp
        self.commands = []

    # ---- starting the stacks ------------------------------------------------

    def start_pcscd(self):
        if any(not l.split()[0].startswith("Z") and l.split()[1] == "pcscd" for l in subprocess.run(
                ["ps", "-eo", "stat=,comm="], stdout=subprocess.PIPE, text=True).stdout.splitlines() if len(l.split()) == 2):
            raise RuntimeError("a pcscd runs already; stop it first (the figures need one of our own)")
        port = self.args.vpcd_port
        if not port_free(port) or not port_free(port + 1):
            raise RuntimeError("port %d or %d is in use (--vpcd-port)" % (port, port + 1))
        conf = os.path.join(self.tmp, "reader.conf.d")
        os.mkdir(conf)
        with open(os.path.join(conf, "vpcd"), "w") as f:
            f.write('FRIENDLYNAME "Virtual PCD"\nDEVICENAME   /dev/null:%d\n'
                    "LIBPATH      /usr/lib/pcsc/drivers/serial/libifdvpcd.so\nCHANNELID    %d\n" % (port, port))
        run = os.path.join(self.tmp, "pcscd-run")
        os.mkdir(run)
        pcscd = ["pcscd", "-f", "-c", conf]
        # Our own socket folder: pcscd always uses /run/pcscd, so it gets a
        # mount namespace in which that folder is ours.
        os.makedirs("/run/pcscd", exist_ok=True)
        bind = "mount --bind %s /run/pcscd" % run
        probe = subprocess.run(["unshare", "-m", "sh", "-c", bind], stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)
        if probe.returncode == 0:
            argv = ["unshare", "-m", "sh", "-c", bind + " && exec " + " ".join(pcscd)]
            self.pcsc_socket = os.path.join(run, "pcscd.comm")
            self.commands.append("unshare -m sh -c 'mount --bind RUNDIR /run/pcscd && exec %s'" %
                                 " ".join(pcscd).replace(conf, "CONFDIR"))
        else:
            argv = pcscd
            self.pcsc_socket = "/run/pcscd/pcscd.comm"
            self.commands.append(" ".join(pcscd).replace(conf, "CONFDIR"))
        self.pcscd = self.services.start("pcscd", argv)
        wait_for(lambda: os.path.exists(self.pcsc_socket) and not port_free(port), 10, "pcscd")
        card = [self.sim, "vicc-card", "--port", str(port)]
        self.vicc = self.services.start("vicc-card", card)
        self.commands.append(" ".join(["morvex-sim"] + card[1:]))
        self.pcsc_env = dict(os.environ)
        self.pcsc_env.pop("LD_LIBRARY_PATH", None)
        self.pcsc_env["PCSCLITE_CSOCK_NAME"] = self.pcsc_socket
        wait_for(lambda: PCSC_READER in self.list_readers("pcsc"), 15, "the vpcd card in pcscd")
        # The reader shows before the card is powered: wait for an ATR.
        wait_for(lambda: self.try_apdu("pcsc"), 15, "the card in pcscd")

    def start_morvex(self):
        sock = os.path.join(self.tmp, "sim.sock")
        drive = os.path.join(self.tmp, "drive")  # no sc-log inside: logging off
        os.mkdir(drive)
        self.morvex_sim = self.services.start("morvex-sim", [self.sim, "serve", "--socket", sock])
        self.commands.append("morvex-sim serve --socket SOCK")
        env = dict(os.environ)
        env["LD_LIBRARY_PATH"] = "%s/lib/pcsclite:%s/lib/hidsim" % (self.build, self.build)
        env["MORVEX_SIM_SOCKET"] = sock
        env["SystemDrive"] = drive
        self.mvx_env = env
        self.sim_socket = sock
        wait_for(lambda: os.path.exists(sock), 10, "morvex-sim")
        wait_for(lambda: MVX_READER in self.list_readers("morvex"), 10, "the simulated token")
        names = self.list_readers("morvex")
        nfc = [n for n in names if n != MVX_READER]
        self.mvx_empty_reader = nfc[0] if nfc else None

    def start_programs_morvex(self):
        """A simulator of its own for the real programs; returns its env."""
        sock = os.path.join(self.tmp, "programs-sim.sock")
        scenario = os.path.join(self.tmp, "programs.scenario")
        with open(scenario, "w") as f:
            f.write(PROGRAMS_SCENARIO)
        drive = os.path.join(self.tmp, "programs-drive")
        os.mkdir(drive)
        self.programs_sim = self.services.start("programs-sim", [self.sim, "serve", "--socket", sock,
                                                                 "--scenario", scenario])
        self.commands.append("morvex-sim serve --socket SOCK2 --scenario FILE   # %s" %
                             PROGRAMS_SCENARIO.strip().replace("\n", "; "))
        env = dict(os.environ)
        env["LD_LIBRARY_PATH"] = "%s/lib/pcsclite:%s/lib/hidsim" % (self.build, self.build)
        env["MORVEX_SIM_SOCKET"] = sock
        env["SystemDrive"] = drive
        env["PCSCLITE_CSOCK_NAME"] = os.path.join(self.tmp, "no-pcscd", "pcscd.comm")
        self.programs_env = env
        wait_for(lambda: os.path.exists(sock), 10, "morvex-sim for the programs")
        wait_for(lambda: MVX_READER in self.list_readers_env(env), 10, "the programs' token")

    def stop_programs_morvex(self):
        end_process(self.programs_sim)

    def list_readers_env(self, env):
        r = subprocess.run([self.client, "list"], env=env, stdout=subprocess.PIPE,
                           stderr=subprocess.DEVNULL, text=True, timeout=30)
        return r.stdout.splitlines() if r.returncode == 0 else []

    def programs(self):
        """Median wall time (ms) of each real program on each stack."""
        missing = [argv[0] for _, argv in PROGRAMS if not shutil.which(argv[0])]
        if missing:
            print("programs: %s not installed; the table is left out" % ", ".join(sorted(set(missing))),
                  flush=True)
            return {}
        envs = {"pcsc": self.pcsc_env, "morvex": self.programs_env}

        def once(stack, argv):
            t0 = time.perf_counter()
            r = subprocess.run(argv, env=envs[stack], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                               stdin=subprocess.DEVNULL, text=True, timeout=60)
            ms = (time.perf_counter() - t0) * 1000.0
            if r.returncode != 0:
                raise RuntimeError("%s on %s exited with %d: %s" % (" ".join(argv), stack, r.returncode,
                                                                    r.stdout.strip()[-500:]))
            return ms, r.stdout

        out = {}
        for key, argv in PROGRAMS:
            times = {"pcsc": [], "morvex": []}
            shown = {}
            for stack in ("pcsc", "morvex"):
                shown[stack] = once(stack, argv)[1]  # not counted: caches, first loads
            for rnd in range(self.args.program_runs):
                for stack in ("pcsc", "morvex"):
                    times[stack].append(once(stack, argv)[0])
            out[key] = {"argv": argv, "runs": times,
                        "median_ms": {k: statistics.median(v) for k, v in times.items()},
                        "output": shown}
            print("programs: %-28s pcsc-lite %7.1f ms, morvex %7.1f ms" % (
                " ".join(argv), out[key]["median_ms"]["pcsc"], out[key]["median_ms"]["morvex"]), flush=True)
        return out

    def ctl(self, *words):
        subprocess.run([self.sim, "ctl", "--socket", self.sim_socket] + list(words), check=True,
                       stdout=subprocess.DEVNULL)

    # ---- running the client ---------------------------------------------------

    def env(self, stack):
        return self.pcsc_env if stack == "pcsc" else self.mvx_env

    def watch(self, stack):
        if stack == "pcsc":
            return ["--watch", "stack=%d" % self.pcscd.pid, "--watch", "device=%d" % self.vicc.pid]
        return ["--watch", "device=%d" % self.morvex_sim.pid]

    def reader(self, stack):
        return PCSC_READER if stack == "pcsc" else MVX_READER

    def list_readers(self, stack):
        r = subprocess.run([self.client, "list"], env=self.env(stack), stdout=subprocess.PIPE,
                           stderr=subprocess.DEVNULL, text=True, timeout=30)
        return r.stdout.splitlines() if r.returncode == 0 else []

    def try_apdu(self, stack):
        r = subprocess.run([self.client, "apdus", "--reader", self.reader(stack), "--count", "1"],
                           env=self.env(stack), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=30)
        return r.returncode == 0

    def client_json(self, stack, argv, timeout=600):
        r = subprocess.run([self.client] + argv, env=self.env(stack), stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, text=True, timeout=timeout)
        if r.returncode != 0:
            raise RuntimeError("pcsc_bench %s on %s failed: %s" % (" ".join(argv), stack, r.stderr.strip()))
        return [json.loads(line) for line in r.stdout.splitlines() if line.startswith("{")]

    # ---- the measurements -----------------------------------------------------

    def run(self):
        a = self.args
        results = {"ops": {"pcsc": [], "morvex": []}, "scale": {}, "idle": {}, "mem": {}, "syscalls": {}}
        stacks = ["pcsc", "morvex"]
        for rnd in range(a.rounds):
            for stack in stacks:
                print("round %d: %s ops" % (rnd + 1, stack), flush=True)
                argv = ["ops", "--reader", self.reader(stack), "--seconds", str(a.seconds),
                        "--min-count", str(a.min_count)] + self.watch(stack)
                results["ops"][stack].append(self.client_json(stack, argv))
        for procs in (1, 2, 4, 8):
            for stack in stacks:
                key = "%s/%d" % (stack, procs)
                for rnd in range(a.rounds):
                    print("scale: %s, %d processes" % (stack, procs), flush=True)
                    argv = ["scale", "--reader", self.reader(stack), "--procs", str(procs),
                            "--seconds", str(a.scale_seconds)]
                    results["scale"].setdefault(key, []).extend(self.client_json(stack, argv))
        for which in ("powered", "empty"):
            for stack in stacks:
                reader = self.reader(stack)
                if which == "empty":
                    reader = PCSC_EMPTY_READER if stack == "pcsc" else self.mvx_empty_reader
                    if stack == "morvex":
                        self.ctl("remove", "nfc")
                print("idle: %s, %s reader, %g s" % (stack, which, a.idle_seconds), flush=True)
                try:
                    argv = ["idle", "--reader", reader, "--seconds", str(a.idle_seconds)] + self.watch(stack)
                    results["idle"]["%s/%s" % (stack, which)] = self.client_json(
                        stack, argv, timeout=a.idle_seconds + 120)[0]
                finally:
                    if which == "empty" and stack == "morvex":
                        self.ctl("insert", "nfc", "typeA")
                        self.ctl("insert", "nfc", "mifare1k")
        for stack in stacks:
            runs = []
            for _ in range(3):
                runs.extend(self.client_json(stack, ["mem"]))
            results["mem"][stack] = runs
        if shutil.which("strace"):
            for stack in stacks:
                results["syscalls"][stack] = self.syscalls(stack)
        return results

    def syscalls(self, stack):
        """System calls per case-1 APDU of the client, all its threads: the
        difference of two runs (1000 and 3000 APDUs), so set-up costs drop out."""
        counts = {}
        for n in (1000, 3000):
            out = os.path.join(self.tmp, "strace-%s-%d.txt" % (stack, n))
            subprocess.run(["strace", "-f", "-c", "-o", out, self.client, "apdus", "--reader", self.reader(stack),
                            "--count", str(n)], env=self.env(stack), check=True, stdout=subprocess.DEVNULL)
            counts[n] = parse_strace(out)
        per = {}
        for name in set(counts[1000]) | set(counts[3000]):
            d = (counts[3000].get(name, 0) - counts[1000].get(name, 0)) / 2000.0
            if d >= 0.05:
                per[name] = round(d, 2)
        total = round(sum(per.values()), 1)
        return {"total": total, "by_call": dict(sorted(per.items(), key=lambda kv: -kv[1]))}


def parse_strace(path):
    calls = {}
    with open(path) as f:
        for line in f:
            parts = line.split()
            if len(parts) >= 5 and parts[0][0].isdigit() and parts[-1] != "total":
                try:
                    calls[parts[-1]] = int(parts[3])
                except ValueError:
                    pass
    return calls


def machine():
    model = ""
    try:
        out = subprocess.run(["lscpu"], stdout=subprocess.PIPE, text=True).stdout
        for line in out.splitlines():
            if line.startswith("Model name:"):
                model = line.split(":", 1)[1].strip()
    except OSError:
        pass
    pcscd = subprocess.run(["pcscd", "--version"], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                           text=True).stdout.splitlines()
    commit = subprocess.run(["git", "-C", HERE, "rev-parse", "--short", "HEAD"], stdout=subprocess.PIPE,
                            text=True).stdout.strip()
    return {
        "nproc": os.cpu_count(),
        "cpu": model,
        "kernel": platform.release(),
        "load": " ".join("%.2f" % x for x in os.getloadavg()),
        "pcscd": pcscd[0] if pcscd else "",
        "date": datetime.datetime.utcnow().strftime("%Y-%m-%d %H:%M UTC"),
        "commit": commit,
    }


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", required=True, help="the build folder (bin/pcsc_bench, bin/morvex-sim, lib/)")
    ap.add_argument("--quick", action="store_true", help="shorter phases and a 10 s idle wait")
    ap.add_argument("--rounds", type=int, help="A B rounds (default 3, quick 2)")
    ap.add_argument("--seconds", type=float, help="seconds per call measured (default 3, quick 1)")
    ap.add_argument("--min-count", type=int, help="calls at least per measurement (default 5000, quick 1000)")
    ap.add_argument("--scale-seconds", type=float, help="seconds per scaling run (default 3, quick 1)")
    ap.add_argument("--idle-seconds", type=float, help="length of the idle wait (default 60, quick 10)")
    ap.add_argument("--programs-only", action="store_true",
                    help="measure the real programs only and print their table (no report written)")
    ap.add_argument("--program-runs", type=int, help="runs of each real program per stack (default 9, quick 5)")
    ap.add_argument("--vpcd-port", type=int, default=35991, help="vpcd's port (and the next one)")
    ap.add_argument("--markdown", help="write the report here (docs/performance.md)")
    ap.add_argument("--svg", help="write the chart here (docs/performance-latency.svg)")
    ap.add_argument("--json", help="write the raw figures here")
    ap.add_argument("--micro", help="bench_micro's results (--benchmark_out JSON) to include")
    args = ap.parse_args()
    q = args.quick
    args.rounds = args.rounds or (2 if q else 3)
    args.seconds = args.seconds or (1.0 if q else 3.0)
    args.min_count = args.min_count or (1000 if q else 5000)
    args.scale_seconds = args.scale_seconds or (1.0 if q else 3.0)
    args.idle_seconds = args.idle_seconds or (10.0 if q else 60.0)
    args.program_runs = max(5, args.program_runs or (5 if q else 9))

    bench = Bench(args)

    def on_signal(signum, frame):
        raise KeyboardInterrupt()

    signal.signal(signal.SIGTERM, on_signal)
    try:
        bench.start_pcscd()
        bench.start_programs_morvex()
        programs = bench.programs()
        bench.stop_programs_morvex()
        if args.programs_only:
            print(report.programs_markdown(programs, args.program_runs))
            if args.json:
                with open(args.json, "w") as f:
                    json.dump({"programs": programs, "machine": machine()}, f, indent=1)
            return
        bench.start_morvex()
        results = bench.run()
        results["programs"] = programs
    finally:
        bench.services.stop()
        shutil.rmtree(bench.tmp, ignore_errors=True)
    results["machine"] = machine()
    results["settings"] = {k: getattr(args, k) for k in ("quick", "rounds", "seconds", "min_count",
                                                         "scale_seconds", "idle_seconds", "program_runs")}
    results["commands"] = bench.commands
    results["micro"] = []
    if args.micro and os.path.exists(args.micro) and os.path.getsize(args.micro) > 0:
        with open(args.micro) as f:
            results["micro"] = json.load(f).get("benchmarks", [])
    summary = report.summarise(results)
    if args.json:
        with open(args.json, "w") as f:
            json.dump(results, f, indent=1)
    if args.markdown:
        with open(args.markdown, "w") as f:
            f.write(report.markdown(results, summary, os.path.basename(args.svg or "")))
    if args.svg:
        with open(args.svg, "w") as f:
            f.write(report.svg(summary))
    print(report.goals_text(summary))


if __name__ == "__main__":
    main()
