#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Prints the ratio table of a kestrune_bench run as Markdown.

Reads the JSON that kestrune_bench and kestrune_thread_bench write with
--benchmark_out_format=json (one or more files, later ones adding to earlier ones) and takes
the median of each benchmark's repetitions, in wall-clock time, and of its throughput
(items_per_second) where it counts items. Every ratio is of two medians from the same run of
one program. A missed target is marked, never fatal: timings are for reading, not for failing
a run.

    ratio_table.py RESULTS.json [MORE.json ...]
"""
import json
import sys

UNIT_NS = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}
STRETCHES = [0, 1024, 4096, 15360]
DEPTHS = [1, 10, 100]
THREAD_COUNTS = [1, 2, 4, 8]


def load(paths):
    medians, counters, context = {}, {}, {}
    rates = {}
    for path in paths:
        with open(path) as f:
            data = json.load(f)
        context = data.get("context", context)
        for b in data["benchmarks"]:
            if b.get("run_type") == "aggregate" and b.get("aggregate_name") != "median":
                continue
            name = b.get("run_name", b["name"])
            if b.get("run_type") != "aggregate" and name in medians:
                continue  # a single run counts only when no median exists
            medians[name] = b["real_time"] * UNIT_NS[b.get("time_unit", "ns")]
            if "items_per_second" in b:
                rates[name] = b["items_per_second"]
            counters[name] = {k: v for k, v in b.items() if k.startswith(("rss_", "fds_", "first_", "last_"))}
    return medians, counters, context, rates


def fmt_time(ns):
    if ns is None:
        return "n/a"
    if ns >= 1e6:
        return "%.2f ms" % (ns / 1e6)
    if ns >= 1e4:
        return "%.1f µs" % (ns / 1e3)
    if ns >= 1e3:
        return "%.2f µs" % (ns / 1e3)
    return "%.2f ns" % ns


def ratio(a, b):
    return None if a is None or b is None or b == 0 else a / b


def fmt_rate(per_second):
    if per_second is None:
        return "n/a"
    if per_second >= 1e6:
        return "%.2f M/s" % (per_second / 1e6)
    return "%.0f k/s" % (per_second / 1e3)


def fmt_ratio(r):
    return "n/a" if r is None else "%.2f x" % r


def verdict(r, limit):
    if r is None:
        return "n/a"
    return "yes" if r <= limit else "**no**"


def table(header, rows):
    out = ["| " + " | ".join(header) + " |", "|" + "---|" * len(header)]
    out += ["| " + " | ".join(str(c) for c in row) + " |" for row in rows]
    return "\n".join(out)


def main(argv):
    if len(argv) < 2:
        sys.stderr.write(__doc__)
        return 2
    m, counters, context, rates = load(argv[1:])

    def get(name):
        if name in m:
            return m[name]
        # Names of fixed-count runs carry suffixes such as /iterations:N/repeats:N.
        hits = [k for k in m if k.startswith(name + "/")]
        return m[hits[0]] if len(hits) == 1 else None

    def counters_of(name):
        hits = [k for k in counters if k == name or k.startswith(name + "/")]
        return counters[hits[0]] if len(hits) == 1 else {}

    sections = []

    # The targets, each a ratio of two medians of this run.
    longjmp_floor = get("CaughtError/Halt/LongjmpFloor")
    target_rows = [
        ("arm and pass / seven-store floor, stretch 0", "ArmAndPass/Kestrune/stretch:0",
         "ArmAndPass/Floor/stretch:0", 1.15),
        ("empty TrapCall / arm and pass around a call", "ProtectedCall/TrapCall",
         "ProtectedCall/ArmAndPassAroundCall", 2.5),
        ("Halt caught by a recovery point / _setjmp + _longjmp", "CaughtError/Halt/RecoveryPoint",
         "CaughtError/Halt/LongjmpFloor", 3.0),
        ("Halt caught by a quiet call / _setjmp + _longjmp", "CaughtError/Halt/QuietTrapCall",
         "CaughtError/Halt/LongjmpFloor", 4.0),
        ("RunError caught by a quiet call / _setjmp + _longjmp",
         "CaughtError/RunError/QuietTrapCall", "CaughtError/Halt/LongjmpFloor", 4.0),
        ("Divide loop with a pair / without", "PairInLoop/Divide/WithPair",
         "PairInLoop/Divide/Plain", 1.05),
        ("fault to resume / delivery floor, depth 1", "FaultToResume/KestruneWithoutReport/depth:1",
         "FaultToResume/DeliveryFloor/depth:1", 1.03),
        ("fault to resume / delivery floor, depth 100",
         "FaultToResume/KestruneWithoutReport/depth:100", "FaultToResume/DeliveryFloor/depth:100",
         1.05),
        ("fault in a quiet protected call / delivery floor", "FaultToResume/QuietTrapCall/nesting:1",
         "FaultToResume/DeliveryFloor/depth:1", 1.05),
    ]
    rows = []
    for label, name, floor_name, limit in target_rows:
        t, f = get(name), get(floor_name)
        r = ratio(t, f)
        rows.append([label, fmt_time(t), fmt_time(f), fmt_ratio(r), "≤ %.2f x" % limit,
                     verdict(r, limit)])
    sections.append(
        "### Targets\n\n"
        "The floor of a caught software error: `_setjmp`, then a noinline call that `_longjmp`s "
        "back, %s through the program's `_longjmp` (the library's, which takes the stretches "
        "below the target off the chain), %s through the C library's own.\n\n"
        % (fmt_time(longjmp_floor), fmt_time(get("CaughtError/Halt/LongjmpFloorCLibrary")))
        + table(["row", "time", "floor", "ratio", "target", "met"], rows))

    # Arm and pass.
    rows = []
    for s in STRETCHES:
        k = get("ArmAndPass/Kestrune/stretch:%d" % s)
        sj = get("ArmAndPass/_setjmp/stretch:%d" % s)
        s0 = get("ArmAndPass/sigsetjmp0/stretch:%d" % s)
        s1 = get("ArmAndPass/sigsetjmp1/stretch:%d" % s)
        fl = get("ArmAndPass/Floor/stretch:%d" % s)
        r = ratio(k, sj)
        f = ratio(k, fl)
        rows.append([s, fmt_time(fl), fmt_time(k), fmt_time(sj), fmt_time(s0), fmt_time(s1),
                     fmt_ratio(f), verdict(f, 1.15) if s == 0 else "", fmt_ratio(r),
                     verdict(r, 0.5),
                     fmt_ratio(ratio(s1, k))])
    sections.append("### Arm and pass (no fault)\n\n" + table(
        ["stretch (bytes)", "floor: 7 stores", "Kestrune", "_setjmp", "sigsetjmp(env,0)",
         "sigsetjmp(env,1)", "Kestrune / floor", "≤ 1.15 x (stretch 0)", "Kestrune / _setjmp", "≤ 0.5 x",
         "sigsetjmp(env,1) / Kestrune"],
        rows))

    k0 = get("ArmAndPass/Kestrune/stretch:0")
    rows = [[s, fmt_ratio(ratio(get("ArmAndPass/Kestrune/stretch:%d" % s), k0))]
            for s in STRETCHES[1:]]
    changing = get("ArmAndPass/Kestrune/changing-context")
    extra = ""
    if changing is not None:
        extra = ("\n\nRe-arming with a callee-saved register that differs on every pass: %s "
                 "(%s of _setjmp)." % (fmt_time(changing),
                                       fmt_ratio(ratio(changing,
                                                       get("ArmAndPass/_setjmp/stretch:0")))))
    sections.append("### Arming against the distance to the recovery point\n\n" + table(
        ["stretch (bytes)", "Kestrune / Kestrune at the short stretch"], rows) + extra)

    # Protected calls.
    tc = get("ProtectedCall/TrapCall")
    aroundcall = get("ProtectedCall/ArmAndPassAroundCall")
    rows = [["TrapCall", fmt_time(tc), fmt_ratio(ratio(tc, aroundcall)), verdict(ratio(tc, aroundcall), 2.5)]]
    for name, label in [("ProtectedCall/sigsetjmp1AroundCall", "sigsetjmp(env,1) + call"),
                        ("ProtectedCall/TryAroundCall", "C++ try + call")]:
        t = get(name)
        rows.append([label, fmt_time(t), fmt_ratio(ratio(t, aroundcall)), ""])
    rows.append(["ArmTrap + call + RecoveryPoint", fmt_time(aroundcall), "1.00 x", ""])
    sections.append("### Protected call of an empty procedure (no fault)\n\n" + table(
        ["variant", "time", "/ arm and pass + call", "TrapCall ≤ 2.5 x"], rows))
    # Fault to resume, against the delivery floor: the signal's delivery and a _longjmp out of
    # a handler installed with SA_NODEFER, the least any user-space recovery can cost.
    kernel = get("FaultToResume/KernelRoundTrip")
    floor1 = get("FaultToResume/DeliveryFloor/depth:1")
    rows = []
    for n in [1, 10]:
        t = get("FaultToResume/QuietTrapCall/nesting:%d" % n)
        rows.append([n, fmt_time(t), fmt_ratio(ratio(t, floor1)),
                     verdict(ratio(t, floor1), 1.05) if n == 1 else "",
                     fmt_ratio(ratio(t, kernel))])
    sections.append("### Fault to resume through a quiet protected call\n\n" + table(
        ["nesting", "QuietTrapCall", "/ delivery floor", "≤ 1.05 x", "/ kernel round trip"], rows))

    report = get("ReportLine/TerminationHandler")
    rows = []
    for d in DEPTHS:
        at = {way: get("FaultToResume/%s/depth:%d" % (way, d))
              for way in ["DeliveryFloor", "Kestrune", "KestruneWithoutReport", "siglongjmp",
                          "CxxThrow"]}
        direct, floor, jump = at["KestruneWithoutReport"], at["DeliveryFloor"], at["siglongjmp"]
        limit = 1.05 if d == 100 else 1.03
        rows.append([d, fmt_time(floor), fmt_time(direct), fmt_ratio(ratio(direct, floor)),
                     "%s (≤ %.2f x)" % (verdict(ratio(direct, floor), limit), limit), fmt_ratio(ratio(direct, kernel)),
                     fmt_time(at["Kestrune"]), fmt_time(jump), fmt_ratio(ratio(direct, jump)),
                     verdict(ratio(direct, jump), 1.0), fmt_time(at["CxxThrow"])])
    sections.append(
        "### Fault to resume (division by zero)\n\n"
        "Delivery floor: a SIGFPE handler installed with SA_SIGINFO | SA_NODEFER that _longjmps "
        "to a _setjmp buffer, at the same depth. Bare kernel round trip (a SIGFPE handler "
        "stepping over the idiv): %s. Report line alone: %s through TerminationHandler, %s as "
        "58 one-byte writes; Kestrune with the report writes it to /dev/null.\n\n"
        % (fmt_time(kernel), fmt_time(report), fmt_time(get("ReportLine/58Writes")))
        + table(["depth", "delivery floor", "Kestrune without report", "/ floor", "≤ 1.03 x, depth 100 ≤ 1.05 x",
                 "/ kernel round trip", "Kestrune with report", "siglongjmp",
                 "without report / siglongjmp", "< 1 x", "C++ throw"], rows))

    rows = []
    for label, base in [("Kestrune", "FaultToResume/Kestrune"),
                        ("Kestrune without report", "FaultToResume/KestruneWithoutReport"),
                        ("siglongjmp", "FaultToResume/siglongjmp"),
                        ("C++ throw", "FaultToResume/CxxThrow")]:
        r = ratio(get(base + "/depth:100"), get(base + "/depth:1"))
        target = verdict(r, 1.1) if label.startswith("Kestrune") else "(about 30 x)" \
            if label == "C++ throw" else ""
        rows.append([label, fmt_ratio(r), target])
    floor_growth = ratio(get("FaultToResume/DeliveryFloor/depth:100"),
                         get("FaultToResume/DeliveryFloor/depth:1"))
    rows.insert(0, ["delivery floor", fmt_ratio(floor_growth), ""])
    sections.append("### Growth with call depth (depth 100 / depth 1)\n\n" + table(
        ["", "depth 100 / depth 1", "Kestrune: ≤ 1.1 x"], rows))

    # Errors raised by a call and caught without a signal.
    hardware = get("FaultToResume/QuietTrapCall/nesting:1")
    rows = []
    for name, label, limit in [("Halt/LongjmpFloor", "floor: _setjmp + _longjmp", None),
                               ("Halt/LongjmpFloorCLibrary",
                                "_setjmp + the C library's _longjmp", None),
                               ("Halt/RecoveryPoint", "Halt, recovery point", 3.0),
                               ("RunErrorWithoutReport/RecoveryPoint",
                                "RunError, recovery point (report dropped)", None),
                               ("Halt/QuietTrapCall", "Halt, quiet protected call", 4.0),
                               ("RunError/QuietTrapCall", "RunError, quiet protected call", 4.0),
                               ("CheckedDivision/QuietTrapCall",
                                "checked 100 / 0, quiet protected call", None)]:
        t = get("CaughtError/" + name)
        r = ratio(t, longjmp_floor)
        rows.append([label, fmt_time(t), fmt_ratio(r),
                     "" if limit is None else "%s (≤ %.0f x)" % (verdict(r, limit), limit),
                     fmt_ratio(ratio(hardware, t))])
    sections.append(
        "### Errors raised by a call, caught (no signal)\n\n"
        "Against the floor of a caught software error (`_setjmp`, then a call that "
        "`_longjmp`s back). The last column: how many times faster than the hardware division "
        "by zero resumed through a quiet protected call (%s).\n\n" % fmt_time(hardware)
        + table(["error, caught by", "time", "/ floor", "target", "hardware fault / this"],
                rows))

    # Trap procedures.
    rows = [[n, fmt_time(get("TrapProcedure/" + n))]
            for n in ["HaltThroughProcedure", "HandlerDirect"]]
    sections.append("### Trap procedure dispatched at halt\n\n" + table(["", "time"], rows))

    # Scale.
    small = "FaultScale/faults:10000"
    large = "FaultScale/faults:1000000"
    rows = []
    for label, name in [("10,000", small), ("1,000,000", large)]:
        c = counters_of(name)
        rows.append([label, fmt_time(get(name)),
                     "%d → %d" % (c.get("rss_before_kib", -1), c.get("rss_after_kib", -1)),
                     "%d" % c.get("rss_growth_kib", -1),
                     "%d → %d" % (c.get("fds_before", -1), c.get("fds_after", -1))])
    r = ratio(get(large), get(small))
    c = counters_of(large)
    within = ratio(c.get("last_hundredth_ns"), c.get("first_hundredth_ns"))
    grew = not c or c.get("rss_growth_kib") != 0 or c.get("fds_growth") != 0
    sections.append(
        "### Scale: trapped faults in one process\n\n" + table(
            ["faults", "time per fault", "VmRSS KiB after warm-up → end", "growth KiB",
             "open descriptors"], rows)
        + "\n\nTime per fault at 1,000,000 / at 10,000: %s (≤ 1.1 x: %s). Growth of RSS and "
          "descriptors over 1,000,000 faults: %s. Within the run of 1,000,000, the last 10,000 "
          "faults against the first 10,000: %s per fault against %s, %s." % (
              fmt_ratio(r), verdict(r, 1.1), "**yes**" if grew else "none",
              fmt_time(c.get("last_hundredth_ns")), fmt_time(c.get("first_hundredth_ns")),
              fmt_ratio(within)))

    # Faults resumed per second by thread count, each against the floor with as many threads.
    rows = []
    for n in THREAD_COUNTS:
        name = "FaultsPerSecond/%%s/real_time/threads:%d" % n
        floor = rates.get(name % "Floor")
        quiet = rates.get(name % "QuietTrapCall")
        stretch = rates.get(name % "Stretch")
        r = ratio(quiet, floor)
        rows.append([n, fmt_rate(floor), fmt_rate(quiet), fmt_ratio(r),
                     "n/a" if r is None else ("yes" if r >= 0.9 else "**no**"),
                     fmt_rate(stretch), fmt_ratio(ratio(stretch, floor))])
    if any(row[1] != "n/a" or row[2] != "n/a" for row in rows):
        sections.append(
            "### Faults resumed per second, by thread count (division by zero, every thread "
            "faulting without pause)\n\n"
            "Floor: a SIGFPE handler (SA_SIGINFO | SA_NODEFER | SA_ONSTACK, an alternate stack "
            "per thread) that _longjmps to a thread-local _setjmp buffer, run with as many "
            "threads. The stretch writes its report line to /dev/null at every fault.\n\n"
            + table(["threads", "floor", "QuietTrapCall", "QuietTrapCall / floor", "≥ 0.9 x",
                     "ArmTrap stretch", "stretch / floor"], rows))

    # Checked arithmetic.
    unchecked = get("CheckedLoop/Unchecked")
    kestrune = get("CheckedLoop/Kestrune")
    trap_only = get("CheckedLoop/TrapOnly")
    if unchecked is not None:
        r = ratio(kestrune, trap_only)
        sections.append(
            "### Checked arithmetic: 4096 divisions and additions, no check fails\n\n" + table(
                ["unchecked", "Kestrune checks", "trap-only checks", "Kestrune / unchecked",
                 "trap-only / unchecked", "Kestrune / trap-only", "≤ 1.0 x"],
                [[fmt_time(unchecked), fmt_time(kestrune), fmt_time(trap_only),
                  fmt_ratio(ratio(kestrune, unchecked)), fmt_ratio(ratio(trap_only, unchecked)),
                  fmt_ratio(r), verdict(r, 1.0)]]))

    # A trap pair in a loop's body.
    rows = []
    for loop, label in [("Scale", "x * 3 + (x >> 2), stored"),
                        ("Divide", "Divide32(x, d), stored")]:
        plain = get("PairInLoop/%s/Plain" % loop)
        paired = get("PairInLoop/%s/WithPair" % loop)
        if plain is not None:
            r = ratio(paired, plain)
            rows.append([label, fmt_time(plain), fmt_time(paired), fmt_ratio(r),
                         verdict(r, 1.05) if loop == "Divide" else ""])
    if rows:
        sections.append("### A trap pair in a loop's body: 1024 steps, no fault\n\n" + table(
            ["loop body", "without the pair", "with the pair", "with / without",
             "Divide ≤ 1.05 x"], rows))

    print("\n\n".join(sections))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
