"""Tables, goals and the latency chart from the figures compare.py collects."""
import statistics

OPS = [
    ("transmit_case1", "SCardTransmit, case 1 (00 A4 04 00 → 90 00)"),
    ("transmit_256", "SCardTransmit, 256-byte response (80 D0 01 00)"),
    ("transmit_4k", "SCardTransmit, 4 KiB response (80 D0 00 00 00 10 00, extended Le)"),
    ("status", "SCardStatus"),
    ("status_change_known", "SCardGetStatusChange, time-out 0, unchanged reader"),
    ("transaction", "SCardBeginTransaction + SCardEndTransaction"),
    ("connect", "SCardConnect + SCardDisconnect (shared, T=1)"),
    ("context", "SCardEstablishContext + SCardReleaseContext, beside a live context"),
    ("context_only", "SCardEstablishContext + SCardReleaseContext, the only context"),
]
CHART_OPS = ["transmit_case1", "transmit_256", "transmit_4k", "status", "transaction", "connect", "context"]
SHORT = {
    "transmit_case1": "Transmit, case 1",
    "transmit_256": "Transmit, 256 B",
    "transmit_4k": "Transmit, 4 KiB",
    "status": "Status",
    "status_change_known": "GetStatusChange, time-out 0, unchanged",
    "transaction": "Begin+EndTransaction",
    "connect": "Connect+Disconnect",
    "context": "Establish+ReleaseContext",
}
STACKS = ("pcsc", "morvex")
PROGRAM_LABELS = {
    "opensc_atr": "`opensc-tool -a`",
    "opensc_select": "`opensc-tool -s 00A4040000`",
    "pkcs11_slots": "`pkcs11-tool -L`",
    "pcsc_scan_readers": "`pcsc_scan -r`",
}


def med(values):
    values = [v for v in values if v is not None]
    return statistics.median(values) if values else None


def ratio(a, b):
    return a / b if a is not None and b else None


def summarise(results):
    s = {"ops": {}, "scale": {}, "idle": {}, "mem": {}, "syscalls": results.get("syscalls", {})}
    for op, _ in OPS:
        row = {}
        for stack in STACKS:
            rounds = [next((r for r in run if r["op"] == op), None) for run in results["ops"][stack]]
            rounds = [r for r in rounds if r]
            row[stack] = {k: med([r.get(k) for r in rounds]) for k in
                          ("median_us", "p99_us", "per_second", "cpu_client_us", "cpu_stack_us", "cpu_device_us")}
        s["ops"][op] = row
    s["programs"] = results.get("programs", {})
    for key, runs in results["scale"].items():
        s["scale"][key] = med([r["per_second"] for r in runs])
    s["idle"] = results["idle"]
    for stack, runs in results["mem"].items():
        s["mem"][stack] = {k: med([r[k] for r in runs]) for k in ("load_kib", "context_kib", "total_kib")}
    return s


def fmt(v, digits=1):
    if v is None:
        return "–"
    if abs(v) >= 1000:
        return "{:,.0f}".format(v).replace(",", " ")
    return "%.*f" % (digits, v)


def fmt_ratio(v):
    return "–" if v is None else "%.2f" % v


def goals(s):
    o = s["ops"]
    out = []

    def wall(op):
        r = ratio(o[op]["morvex"]["median_us"], o[op]["pcsc"]["median_us"])
        return r

    for op in ("transmit_case1", "transmit_256"):
        r = wall(op)
        out.append(("Wall time per APDU, %s: morvex ≤ 0.5 × pcsc-lite" % SHORT[op],
                    "%s × (%s µs vs %s µs)" % (fmt_ratio(r), fmt(o[op]["morvex"]["median_us"]),
                                              fmt(o[op]["pcsc"]["median_us"])),
                    r is not None and r <= 0.5))
    r = wall("status_change_known")
    out.append(("Wall time of %s: morvex ≤ 0.5 × pcsc-lite" % SHORT["status_change_known"],
                "%s × (%s µs vs %s µs)" % (fmt_ratio(r), fmt(o["status_change_known"]["morvex"]["median_us"]),
                                          fmt(o["status_change_known"]["pcsc"]["median_us"])),
                r is not None and r <= 0.5))
    for key, prog in s.get("programs", {}).items():
        med_ms = prog["median_ms"]
        r = ratio(med_ms["morvex"], med_ms["pcsc"])
        out.append(("Real program %s, median wall time: morvex ≤ 1.0 × pcsc-lite" % PROGRAM_LABELS.get(key, key),
                    "%s × (%s ms vs %s ms)" % (fmt_ratio(r), fmt(med_ms["morvex"]), fmt(med_ms["pcsc"])),
                    r is not None and r <= 1.0))
    p = o["transmit_case1"]["pcsc"]
    m = o["transmit_case1"]["morvex"]
    pcsc_cpu = (p["cpu_client_us"] or 0) + (p["cpu_stack_us"] or 0)
    r = ratio(m["cpu_client_us"], pcsc_cpu)
    out.append(("CPU per case-1 APDU, client + stack: morvex ≤ 0.5 × pcsc-lite (client + pcscd)",
                "%s × (%s µs vs %s + %s µs)" % (fmt_ratio(r), fmt(m["cpu_client_us"]), fmt(p["cpu_client_us"]),
                                               fmt(p["cpu_stack_us"])),
                r is not None and r <= 0.5))
    idle = s["idle"].get("morvex/powered")
    if idle:
        out.append(("Idle wait (INFINITE) on a powered token: ≤ 0.2 % of one core",
                    "%.3f %%" % idle["cpu_client_pct"], idle["cpu_client_pct"] <= 0.2))
    one, eight = s["scale"].get("morvex/1"), s["scale"].get("morvex/8")
    if one and eight:
        out.append(("8 client processes: total APDUs/s ≥ one process's",
                    "%s/s with 8 vs %s/s with 1" % (fmt(eight, 0), fmt(one, 0)), eight >= one))
    sc = s["syscalls"].get("morvex")
    if sc:
        out.append(("System calls per case-1 APDU ≤ 20", "%s" % fmt(sc["total"]), sc["total"] <= 20))
    return out


def goals_text(s):
    lines = ["Goals:"]
    for name, value, ok in goals(s):
        lines.append("  [%s] %s: %s" % ("met" if ok else "NOT met", name, value))
    return "\n".join(lines)


def markdown(results, s, svg_name):
    m = results["machine"]
    st = results["settings"]
    o = s["ops"]
    L = []
    w = L.append
    w("# Performance: morvex beside pcsc-lite")
    w("")
    w("Generated by `scripts/bench%s` — do not edit by hand; run it again instead." %
      (" --quick" if st["quick"] else ""))
    w("")
    w("One PC/SC client (`bench/compare/pcsc_bench.c`, built once against pcsc-lite's headers) runs on both")
    w("stacks, in turn (A B A B …, %d rounds; every figure is the median of the rounds):" % st["rounds"])
    w("")
    w("- **pcsc-lite**: `libpcsclite.so.1` → `pcscd` (%s) → vsmartcard's vpcd driver → `morvex-sim vicc-card`, "
      "the native test card (T=1);" % m["pcscd"].replace("pcsc-lite version ", "").rstrip("."))
    w("- **morvex**: `build-bench/lib/pcsclite/libpcsclite.so.1` (morvex) → the hidapi substitute → "
      "`morvex-sim serve`, the default token with the same native test card. Logging off (no `sc-log` folder "
      "under `SystemDrive`).")
    w("")
    w("The simulated devices are not free: for morvex, `morvex-sim` is the token, and its CPU time is shown apart "
      "(*device*), as is the card emulator's for pcsc-lite. The hidapi substitute runs inside the client "
      "process, so the morvex client's CPU includes what a kernel HID driver would otherwise spend.")
    w("")
    w("## Machine")
    w("")
    w("| | |")
    w("|---|---|")
    w("| CPU | %s |" % m["cpu"])
    w("| `nproc` | %s |" % m["nproc"])
    w("| kernel | %s |" % m["kernel"])
    w("| load average at the end | %s (the machine is shared; figures move with it) |" % m["load"])
    w("| date, commit | %s, %s |" % (m["date"], m["commit"]))
    w("| run | %s rounds, ≥ %s s and ≥ %s calls per figure, scaling runs of %s s, idle wait of %s s%s |" %
      (st["rounds"], fmt(st["seconds"]), st["min_count"], fmt(st["scale_seconds"]), fmt(st["idle_seconds"], 0),
       " (`--quick`; the full run waits 60 s)" if st["quick"] else ""))
    w("")
    w("## Goals")
    w("")
    w("| goal | measured | |")
    w("|---|---|---|")
    for name, value, ok in goals(s):
        w("| %s | %s | %s |" % (name, value, "met" if ok else "**not met**"))
    w("")
    w("What the figures are made of, and what holds morvex back where a goal is not met:")
    w("")
    w("- **The library's own part is small.** `BM_TransmitCase1InMemoryToken` below is a case-1 APDU through the "
      "library over an in-memory token (about %s µs): the system calls of the three cross-process locks (an "
      "`flock` to take and one to give back each, and an `fstat` that notices a lock file removed meanwhile) and "
      "the HID write and reads. The rest of a morvex APDU is the simulated device: the write and the answer "
      "cross a Unix socket and one of `morvex-sim`'s workers, and the hidapi substitute's read polls the socket "
      "for up to 40 µs after a write before it sleeps. That poll is counted in the morvex client's CPU; "
      "`morvex-sim` itself spends the *device* column. pcsc-lite's card emulator answers one TCP message per "
      "APDU." % fmt(_micro_us(results, "BM_TransmitCase1InMemoryToken")))
    w("- **Several processes on one token.** Exchanges on the machine are one at a time (the machine-wide HID "
      "lock), and each one hands the locks to another process: a waiter tries again for 100 µs and then sleeps "
      "in `flock` until it is woken, which one process alone never pays. The simulator also sends every input "
      "report to every open handle, one socket write each (hidraw copies it into each reader's buffer in the "
      "kernel), so each of 8 processes' exchanges costs the device 8 writes.")
    w("- **Real programs start a process each time.** A short program pays what a new process costs morvex and "
      "not pcsc-lite's client: loading the library (its C++ runtime is linked in and hidden, so a C program "
      "loads no libstdc++ for it; the device-change monitor thread starts at load), then the first context's "
      "discovery pass, which asks the simulated devices over `morvex-sim`'s socket (a listing and an open per "
      "device, each a round trip to one of the simulator's waiting workers), and the token's start-up of its "
      "card in the new process. pcsc-lite's client library is small and pcscd has done all of that before. "
      "Programs that make many calls (`pkcs11-tool -L`, `opensc-tool -s`) win that back on every call.")
    w("- **The machine.** The figures come from a shared virtual machine; system calls and wake-ups are "
      "expensive on its kernel, and medians move by tens of per cent between runs.")
    w("")
    if s.get("programs"):
        w(programs_markdown(s["programs"], st.get("program_runs")))
    if svg_name:
        w("![median wall time per call](%s)" % svg_name)
        w("")
    w("## Wall time per call")
    w("")
    w("µs per call (median and 99th percentile) and calls per second of one client; ratio = morvex / pcsc-lite.")
    w("")
    w("| call | pcsc-lite median | morvex median | ratio | pcsc-lite p99 | morvex p99 | ratio | pcsc-lite /s | "
      "morvex /s | ratio |")
    w("|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
    for op, label in OPS:
        p, x = o[op]["pcsc"], o[op]["morvex"]
        w("| %s | %s | %s | %s | %s | %s | %s | %s | %s | %s |" % (
            label, fmt(p["median_us"]), fmt(x["median_us"]), fmt_ratio(ratio(x["median_us"], p["median_us"])),
            fmt(p["p99_us"]), fmt(x["p99_us"]), fmt_ratio(ratio(x["p99_us"], p["p99_us"])),
            fmt(p["per_second"], 0), fmt(x["per_second"], 0), fmt_ratio(ratio(x["per_second"], p["per_second"]))))
    w("")
    w("## CPU time per call")
    w("")
    w("µs of CPU (user + system, every thread) per call. pcsc-lite needs the client and pcscd; morvex only the "
      "client. The device column is the card emulator (`vicc-card`) for pcsc-lite and the simulated token "
      "(`morvex-sim serve`) for morvex; it is not part of either stack. Ratio = morvex client / "
      "(pcsc-lite client + pcscd).")
    w("")
    w("| call | pcsc-lite client | pcscd | pcsc-lite total | morvex client | ratio | device, pcsc-lite | "
      "device, morvex |")
    w("|---|---:|---:|---:|---:|---:|---:|---:|")
    for op, label in OPS:
        p, x = o[op]["pcsc"], o[op]["morvex"]
        total = (p["cpu_client_us"] or 0) + (p["cpu_stack_us"] or 0)
        w("| %s | %s | %s | %s | %s | %s | %s | %s |" % (
            label, fmt(p["cpu_client_us"]), fmt(p["cpu_stack_us"]), fmt(total), fmt(x["cpu_client_us"]),
            fmt_ratio(ratio(x["cpu_client_us"], total)), fmt(p["cpu_device_us"]), fmt(x["cpu_device_us"])))
    w("")
    w("## Scaling: client processes on one card")
    w("")
    w("Case-1 APDUs per second of all processes together, each with its own context and shared connection.")
    w("")
    w("| processes | pcsc-lite | morvex | ratio | morvex vs 1 process |")
    w("|---:|---:|---:|---:|---:|")
    one = s["scale"].get("morvex/1")
    for procs in (1, 2, 4, 8):
        p, x = s["scale"].get("pcsc/%d" % procs), s["scale"].get("morvex/%d" % procs)
        w("| %d | %s | %s | %s | %s |" % (procs, fmt(p, 0), fmt(x, 0), fmt_ratio(ratio(x, p)),
                                          fmt_ratio(ratio(x, one))))
    w("")
    w("## Idle cost")
    w("")
    w("CPU used while a client waits in `SCardGetStatusChange` with `INFINITE` on the reader's current state, "
      "for %s s (ended by `SCardCancel`), as %% of one core. *Powered*: the token / vpcd slot with the powered card; "
      "*empty*: for morvex the contactless reader with an empty field, for pcsc-lite vpcd's second, empty slot." %
      fmt(st["idle_seconds"], 0))
    w("")
    w("| reader | pcsc-lite client | pcscd | device, pcsc-lite | morvex client | device, morvex |")
    w("|---|---:|---:|---:|---:|---:|")
    for which in ("powered", "empty"):
        p = s["idle"].get("pcsc/%s" % which, {})
        x = s["idle"].get("morvex/%s" % which, {})

        def pct(d, k):
            v = d.get(k)
            return "–" if v is None else "%.3f %%" % v

        w("| %s | %s | %s | %s | %s | %s |" % (which, pct(p, "cpu_client_pct"), pct(p, "cpu_stack_pct"),
                                               pct(p, "cpu_device_pct"), pct(x, "cpu_client_pct"),
                                               pct(x, "cpu_device_pct")))
    w("")
    w("## Memory")
    w("")
    w("Resident memory a client gains (KiB, median of 3 runs): loading `libpcsclite.so.1` (dlopen) and then "
      "`SCardEstablishContext` with the default devices (morvex: the token and the contactless reader are opened).")
    w("")
    w("| | pcsc-lite | morvex |")
    w("|---|---:|---:|")
    for k, label in (("load_kib", "loading the library"), ("context_kib", "establishing a context"),
                     ("total_kib", "together")):
        w("| %s | %s | %s |" % (label, fmt(s["mem"].get("pcsc", {}).get(k), 0),
                                fmt(s["mem"].get("morvex", {}).get(k), 0)))
    w("")
    if s["syscalls"]:
        w("## System calls per case-1 APDU")
        w("")
        w("`strace -f -c` of the client (every thread), 3000 APDUs minus 1000 APDUs, per APDU.")
        w("")
        w("| stack | total | by call |")
        w("|---|---:|---|")
        for stack in STACKS:
            sc = s["syscalls"].get(stack)
            if sc:
                by = ", ".join("%s %s" % (k, fmt(v)) for k, v in sc["by_call"].items())
                w("| %s | %s | %s |" % ("pcsc-lite" if stack == "pcsc" else "morvex", fmt(sc["total"]), by))
        w("")
    if results.get("micro"):
        w("## Micro-benchmarks of the library's hot paths")
        w("")
        w("`build-bench/bin/bench_micro` (Google Benchmark; internals linked from `mvx_internal`, hidapi replaced by "
          "an in-memory token, no simulator). *SCardTransmit over an in-memory token* is the library's own cost of "
          "one case-1 APDU: API frame, handle and status checks, the three locks, framing, log checks.")
        w("")
        w("| benchmark | time | CPU | note |")
        w("|---|---:|---:|---|")
        for b in results["micro"]:
            if b.get("run_type", "iteration") != "iteration":
                continue
            unit = b.get("time_unit", "ns")
            note = b.get("label", "")
            if "bytes_per_second" in b:
                note = (note + " " if note else "") + "%.1f MB/s" % (b["bytes_per_second"] / 1e6)
            w("| `%s` | %s %s | %s %s | %s |" % (b["name"], fmt(b["real_time"]), unit, fmt(b["cpu_time"]), unit,
                                               note))
        w("")
    w("## Commands")
    w("")
    w("```sh")
    w("scripts/bench%s   # builds build-bench/ (Release), starts and stops everything below" %
      (" --quick" if st["quick"] else ""))
    for c in results["commands"]:
        w(c)
    w("pcsc_bench ops   --reader READER --seconds S --min-count N --watch stack=PID --watch device=PID")
    w("pcsc_bench scale --reader READER --procs K --seconds S")
    w("pcsc_bench idle  --reader READER --seconds S --watch ...")
    w("pcsc_bench mem")
    w("strace -f -c -o FILE pcsc_bench apdus --reader READER --count N")
    w("```")
    w("")
    w("pcsc-lite runs are made with `PCSCLITE_CSOCK_NAME` pointing at the private pcscd's socket; morvex runs with "
      "`LD_LIBRARY_PATH=build-bench/lib/pcsclite:build-bench/lib/hidsim`, `MORVEX_SIM_SOCKET` and `SystemDrive` "
      "set to an empty folder.")
    w("")
    return "\n".join(L)


def programs_markdown(programs, runs):
    """The real-programs section ("" when it was not measured)."""
    if not programs:
        return ""
    L = []
    w = L.append
    w("## Real programs")
    w("")
    w("Unchanged Debian programs, each run as a new process on both stacks in turn (A B A B …); median wall time "
      "of %s runs after one that is not counted, in ms; ratio = morvex / pcsc-lite. Both stacks show two "
      "readers, one with the native test card: pcscd's two vpcd slots, and for morvex a `morvex-sim` with a "
      "token carrying the card and an empty token. OpenSC finds the card by looking at every reader's state "
      "(`SCardGetStatusChange` with time-out 0) before nearly every step." % (runs or "the"))
    w("")
    w("| program | pcsc-lite | morvex | ratio | pcsc-lite runs | morvex runs |")
    w("|---|---:|---:|---:|---|---|")
    for key, prog in programs.items():
        med_ms = prog["median_ms"]
        w("| %s | %s | %s | %s | %s | %s |" % (
            PROGRAM_LABELS.get(key, key), fmt(med_ms["pcsc"]), fmt(med_ms["morvex"]),
            fmt_ratio(ratio(med_ms["morvex"], med_ms["pcsc"])),
            " ".join(fmt(v, 0) for v in prog["runs"]["pcsc"]), " ".join(fmt(v, 0) for v in prog["runs"]["morvex"])))
    w("")
    return "\n".join(L)


def _micro_us(results, name):
    for b in results.get("micro", []):
        if b.get("name") == name:
            scale = {"ns": 1e-3, "us": 1.0, "ms": 1e3}.get(b.get("time_unit", "ns"), 1e-3)
            return b["real_time"] * scale
    return None


def svg(s):
    """Horizontal bars: median µs per call, pcsc-lite and morvex."""
    o = s["ops"]
    rows = [op for op in CHART_OPS if o[op]["pcsc"]["median_us"] and o[op]["morvex"]["median_us"]]
    top = max(max(o[op]["pcsc"]["median_us"], o[op]["morvex"]["median_us"]) for op in rows)
    step = 50 if top <= 400 else 100 if top <= 1000 else 250
    axis = step * (int(top / step) + 1)
    left, width, bar, gap = 190, 520, 14, 16
    height = 60 + len(rows) * (2 * bar + gap) + 40
    colours = {"pcsc": "#6b8cba", "morvex": "#e07b39"}
    out = ['<svg xmlns="http://www.w3.org/2000/svg" width="%d" height="%d" font-family="sans-serif" '
           'font-size="12">' % (left + width + 80, height),
           '<rect width="100%" height="100%" fill="white"/>',
           '<text x="%d" y="20" font-size="14" font-weight="bold">Median wall time per call (µs), '
           'lower is better</text>' % left]
    y0 = 40
    for i in range(0, axis + 1, step):
        x = left + width * i / axis
        out.append('<line x1="%.1f" y1="%d" x2="%.1f" y2="%d" stroke="#ddd"/>' % (x, y0, x, height - 40))
        out.append('<text x="%.1f" y="%d" text-anchor="middle" fill="#555">%d</text>' % (x, height - 26, i))
    y = y0 + 8
    for op in rows:
        out.append('<text x="%d" y="%d" text-anchor="end">%s</text>' % (left - 8, y + bar + 4, SHORT[op]))
        for stack in ("pcsc", "morvex"):
            v = o[op][stack]["median_us"]
            wbar = width * v / axis
            out.append('<rect x="%d" y="%d" width="%.1f" height="%d" fill="%s"/>' % (left, y, wbar, bar,
                                                                                     colours[stack]))
            out.append('<text x="%.1f" y="%d" fill="#333">%s</text>' % (left + wbar + 4, y + bar - 3, fmt(v)))
            y += bar
        y += gap
    ly = height - 10
    out.append('<rect x="%d" y="%d" width="12" height="12" fill="%s"/>' % (left, ly - 10, colours["pcsc"]))
    out.append('<text x="%d" y="%d">pcsc-lite (pcscd + vpcd)</text>' % (left + 16, ly))
    out.append('<rect x="%d" y="%d" width="12" height="12" fill="%s"/>' % (left + 200, ly - 10, colours["morvex"]))
    out.append('<text x="%d" y="%d">morvex (simulated token)</text>' % (left + 216, ly))
    out.append("</svg>")
    return "\n".join(out) + "\n"
