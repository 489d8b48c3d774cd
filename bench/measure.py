#!/usr/bin/env python3
"""Times kiv and its peers on the corpus, counts instructions and system calls, and writes the
results table and the plot. run.sh builds everything first and calls this; see README.md.

Each set gets a check pass first (kiv's own summary, kiv's output against the Python peer's,
`unzip -tqq` of kiv's output), then interleaved rounds: every round runs every tool once, in
an order rotated by one each round, so that drift in the machine's load is spread over all
tools. Wall time is the median over the rounds; peak memory comes from one more run of each
tool under /usr/bin/time (its maximum resident set, the figure `time -v` prints). Outputs are
removed and the file system synced between runs, outside the timing, so no run pays for an
earlier one's write-back. The inputs stay in the page cache throughout: the figures are
warm-cache ones.
"""

import argparse
import datetime
import os
import platform
import re
import shutil
import statistics
import subprocess
import sys
import time
from concurrent.futures import ThreadPoolExecutor

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import corpus  # noqa: E402

# (set, rounds). The tiny sets are cheap to repeat, so they get more rounds against noise.
PLANS = {
    "full": [("mid", 5), ("tiny30k", 7), ("tiny60k", 7), ("tiny100k", 7), ("big", 5)],
    "quick": [("q_mid", 2), ("q_tiny3k", 2), ("q_tiny6k", 2), ("q_tiny10k", 2), ("q_big", 1)],
}
# A tool that has already spent this long on a set in three runs sits out the later rounds.
SLOW_TOOL_SECONDS = 60.0
GNU_TIME = "/usr/bin/time"
READ_CALLS = ["read", "pread64", "readv", "preadv", "preadv2"]
WRITE_CALLS = ["write", "pwrite64", "writev", "pwritev", "pwritev2", "copy_file_range",
               "sendfile", "splice"]


class Tool:
    def __init__(self, key, label, argv, only=None, stdout_null=False, instructions=False,
                 plot=None, max_runs=None):
        self.key = key
        self.label = label
        self.plot = plot  # the plot's name for the tool, None for none
        self.argv = argv  # function (ctx) -> argument list
        self.only = only  # function (set name, ctx) -> bool, or None for every set
        self.stdout_null = stdout_null
        self.instructions = instructions  # counted under callgrind on the many-entry sets
        self.max_runs = max_runs


def make_tools(args):
    py = sys.executable
    pyzip = os.path.join(HERE, "pyzipmerge.py")
    return [
        Tool("kiv", "kiv A B out /q /y",
             lambda c: [args.kiv, c["a"], c["b"], c["out"], "/q", "/y"],
             instructions=True, plot="kiv"),
        Tool("cp", "cp A out", lambda c: ["cp", c["a"], c["out"]], instructions=True,
             plot="cp A out"),
        Tool("cat", "cat A B > /dev/null", lambda c: ["cat", c["a"], c["b"]],
             stdout_null=True, plot="cat A B"),
        Tool("dd", "dd if=B of=out bs=64K",
             lambda c: ["dd", "if=" + c["b"], "of=" + c["out"], "bs=64K", "status=none"]),
        Tool("rwloop", "64 KiB read/write loop, B to out",
             lambda c: [args.rwloop, c["b"], c["out"]], plot="read/write loop over B"),
        Tool("zipmerge", "zipmerge out A B",
             lambda c: ["zipmerge", c["out"], c["a"], c["b"]], instructions=True,
             plot="zipmerge"),
        # Case-insensitive names, as kiv matches them; libzip then looks names up by a linear
        # walk, so this runs once, on the smallest many-entry set only.
        Tool("zipmerge_i", "zipmerge -I out A B (once)",
             lambda c: ["zipmerge", "-I", c["out"], c["a"], c["b"]],
             only=lambda name, c: name == c["smallest_many"], max_runs=1),
        Tool("python", "python3 pyzipmerge.py A B out",
             lambda c: [py, pyzip, c["a"], c["b"], c["out"]], instructions=True,
             plot="pyzipmerge.py"),
        Tool("zipcopy", "zip A --copy --out out",
             lambda c: ["zip", "-q", c["a"], "--copy", "--out", c["out"]],
             instructions=True, plot="zip --copy (A only)"),
    ]


def run_once(argv, cwd, stdout_null, err_path, peak=False):
    """Runs argv to its end; returns (seconds, exit status, (peak resident KiB, user s,
    system s) or None).

    Timed runs are spawned straight from here. The peak comes from a separate run under
    /usr/bin/time (peak=True): a direct child of this interpreter starts out with the
    interpreter's resident set, which the kernel carries into the child's peak across exec,
    so every tool would show Python's 20 MiB; and GNU time's own start, a few milliseconds
    on this machine, would be a large part of the tiny sets' times."""
    path = shutil.which(argv[0])
    if path is None:
        sys.exit("not found: %s" % argv[0])
    rss_path = err_path + ".rss"
    actions = [
        (os.POSIX_SPAWN_OPEN, 0, os.devnull, os.O_RDONLY, 0),
        (os.POSIX_SPAWN_OPEN, 1, os.devnull if stdout_null else err_path + ".out",
         os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644),
        (os.POSIX_SPAWN_OPEN, 2, err_path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644),
    ]
    if peak:
        path, argv = GNU_TIME, [GNU_TIME, "-f", "%M %U %S", "-o", rss_path, path] + argv[1:]
    old = os.getcwd()
    os.chdir(cwd)
    try:
        start = time.perf_counter()
        pid = os.posix_spawn(path, argv, os.environ, file_actions=actions)
        _, status, _ = os.wait4(pid, 0)
        seconds = time.perf_counter() - start
    finally:
        os.chdir(old)
    usage = None
    if peak:
        try:
            # On failure GNU time writes "Command exited with non-zero status N" first.
            fields = open(rss_path).read().split()[-3:]
            usage = (int(fields[0]), float(fields[1]), float(fields[2]))
        except (OSError, ValueError, IndexError):
            pass
    return seconds, os.waitstatus_to_exitcode(status), usage


def clear_output(ctx):
    for path in (ctx["out"],):
        if os.path.exists(path):
            os.remove(path)
    os.sync()


def capture(argv, cwd=None):
    return subprocess.run(argv, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                          text=True, errors="replace").stdout


def check_set(ctx, args):
    """kiv's summary, and its output checked against the Python peer's and by unzip."""
    clear_output(ctx)
    text = capture([args.kiv, ctx["a"], ctx["b"], ctx["out"], "/y"])
    summary = {}
    for key in ("A better", "B better", "Tied", "Unmatched"):
        m = re.search(r"^%s\s*:\s*(\d+)" % key, text, re.M)
        summary[key] = int(m.group(1)) if m else None
    kiv_size = os.path.getsize(ctx["out"])
    unzip = subprocess.run(["unzip", "-tqq", ctx["out"]], stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL).returncode == 0
    py_out = ctx["out"] + ".py"
    subprocess.run([sys.executable, os.path.join(HERE, "pyzipmerge.py"), ctx["a"], ctx["b"],
                    py_out], check=True)
    same = subprocess.run(["cmp", "-s", ctx["out"], py_out]).returncode == 0
    os.remove(py_out)
    clear_output(ctx)
    return {"summary": summary, "kiv_out_bytes": kiv_size, "unzip_ok": unzip,
            "same_as_python": same}


def time_set(name, rounds, tools, ctx, work):
    results = {t.key: {"times": [], "rss": []} for t in tools}
    active = [t for t in tools if t.only is None or t.only(name, ctx)]
    for r in range(rounds):
        order = active[r % len(active):] + active[:r % len(active)]
        for tool in order:
            res = results[tool.key]
            done = len(res["times"])
            if tool.max_runs is not None and done >= tool.max_runs:
                continue
            if done >= 3 and sum(res["times"]) > SLOW_TOOL_SECONDS:
                continue
            clear_output(ctx)
            err = os.path.join(work, "stderr.txt")
            seconds, code, _ = run_once(tool.argv(ctx), work, tool.stdout_null, err)
            if code != 0:
                sys.exit("%s failed on %s (exit %d): %s" % (tool.label, name, code,
                                                              open(err).read()[-2000:]))
            res["times"].append(seconds)
        print("  %s round %d/%d done" % (name, r + 1, rounds), flush=True)
    for tool in active:
        clear_output(ctx)
        err = os.path.join(work, "stderr.txt")
        _, code, usage = run_once(tool.argv(ctx), work, tool.stdout_null, err, peak=True)
        if code != 0 or usage is None:
            sys.exit("%s failed on %s under %s (exit %d)" % (tool.label, name, GNU_TIME, code))
        results[tool.key]["rss"].append(usage[0])
        results[tool.key]["cpu"] = usage[1:]
    clear_output(ctx)
    return {k: v for k, v in results.items() if v["times"]}


def callgrind_total(path):
    with open(path) as f:
        for line in f:
            if line.startswith("totals:") or line.startswith("summary:"):
                return int(line.split()[1])
    return None


def count_instructions(jobs, data, jobs_at_once):
    """Runs each (set, tool, argv) under callgrind in its own directory; returns totals."""
    root = os.path.join(data, "work", "callgrind")
    os.makedirs(root, exist_ok=True)

    def one(job):
        set_name, key, argv = job
        where = os.path.join(root, "%s-%s" % (set_name, key))
        os.makedirs(where, exist_ok=True)
        for leftover in os.listdir(where):
            os.remove(os.path.join(where, leftover))
        out_file = os.path.join(where, "callgrind.out")
        argv = [a.replace("@OUT@", os.path.join(where, "out.zip")) for a in argv]
        proc = subprocess.run(["valgrind", "--tool=callgrind", "--callgrind-out-file=" + out_file]
                              + argv, cwd=where, stdout=subprocess.DEVNULL,
                              stderr=subprocess.PIPE, text=True)
        if proc.returncode != 0:
            print("callgrind failed for %s on %s:\n%s" % (key, set_name, proc.stderr[-1500:]))
            return job, None, out_file
        total = callgrind_total(out_file)
        if os.path.exists(os.path.join(where, "out.zip")):
            os.remove(os.path.join(where, "out.zip"))
        return job, total, out_file

    results = {}
    files = {}
    # The longest jobs first, so the pool ends together.
    with ThreadPoolExecutor(max_workers=jobs_at_once) as pool:
        for (set_name, key, _), total, out_file in pool.map(one, jobs):
            results[(set_name, key)] = total
            files[(set_name, key)] = out_file
    return results, files


def top_functions(out_file, count=14):
    text = capture(["callgrind_annotate", "--inclusive=no", out_file])
    lines = []
    started = False
    for line in text.splitlines():
        if "file:function" in line:
            started = True
            continue
        if started and re.match(r"^\s*[\d,]+ \(", line):
            # Shorten glibc's source paths; keep the object in brackets.
            line = re.sub(r"\./[\w./-]*/", "", line)
            lines.append(line.rstrip())
            if len(lines) >= count:
                break
    return lines


def strace_counts(ctx, args, work):
    """kiv's system calls by name (strace -c), and the bytes its reads and writes moved."""
    clear_output(ctx)
    log = os.path.join(work, "strace.txt")
    subprocess.run(["strace", "-f", "-e", "trace=" + ",".join(READ_CALLS + WRITE_CALLS),
                    "-e", "signal=none", "-o", log, args.kiv, ctx["a"],
                    ctx["b"], ctx["out"], "/q", "/y"], check=True, stdout=subprocess.DEVNULL)
    moved = {"read": 0, "write": 0}
    for line in open(log):
        m = re.match(r"^(?:\d+ +)?(\w+)\(.*\) += (\d+)$", line.rstrip())
        if m:
            moved["read" if "read" in m.group(1) else "write"] += int(m.group(2))
    clear_output(ctx)
    subprocess.run(["strace", "-c", "-f", "-o", log, args.kiv, ctx["a"], ctx["b"], ctx["out"],
                    "/q", "/y"], check=True, stdout=subprocess.DEVNULL)
    clear_output(ctx)
    result = {"bytes_read": moved["read"], "bytes_written": moved["write"], "calls": {},
              "total": 0}
    for line in open(log):
        parts = line.split()
        if len(parts) >= 5 and re.match(r"^[\d.]+$", parts[0]):
            if parts[-1] == "total":
                result["total"] = int(parts[3])
            else:
                result["calls"][parts[-1]] = int(parts[3])
    return result


def fmt_seconds(s):
    return "%.3f" % s if s < 10 else "%.2f" % s


def fmt_kib(k):
    return "%.1f MiB" % (k / 1024.0) if k >= 10240 else "%d KiB" % k


def fmt_int(n):
    return "{:,}".format(int(round(n)))


def tool_versions():
    def first(argv, pattern=None):
        try:
            text = capture(argv)
        except OSError:
            return "missing"
        for line in text.splitlines():
            if line.strip() and (pattern is None or re.search(pattern, line)):
                return line.strip()
        return "?"
    return {
        "Info-ZIP zip": first(["zip", "-v"], r"This is Zip"),
        "7-Zip": first(["7z"], r"7-Zip"),
        "zipmerge": first(["zipmerge", "-V"]),
        "Python": platform.python_version() + " (" + sys.executable + ")",
        "valgrind": first(["valgrind", "--version"]),
        "coreutils": first(["cp", "--version"]),
    }


def machine():
    model = "?"
    for line in open("/proc/cpuinfo"):
        if line.startswith("model name"):
            model = line.split(":", 1)[1].strip()
            break
    mem = 0
    for line in open("/proc/meminfo"):
        if line.startswith("MemTotal"):
            mem = int(line.split()[1]) // 1024 // 1024
    return "%s, %d CPUs, %d GiB RAM, Linux %s" % (model, os.cpu_count(), mem,
                                                  platform.release())


def plot(path, many, medians, tools, data_file):
    keys = [t for t in tools if t.plot and all((s, t.key) in medians for s, _ in many)]
    with open(data_file, "w") as f:
        f.write("# entries " + " ".join(t.key for t in keys) + "\n")
        for s, entries in many:
            f.write("%d %s\n" % (entries, " ".join("%.6f" % medians[(s, t.key)] for t in keys)))
    series = ", ".join(
        "'%s' using 1:%d with linespoints lw 2 pt 7 title '%s'"
        % (data_file, i + 2, t.plot) for i, t in enumerate(keys))
    script = """
set terminal pngcairo size 1000,640 font ',11'
set output '%s'
set title 'Wall time against entry count (median of interleaved rounds, warm cache)'
set xlabel 'entries in A (and in B)'
set ylabel 'seconds (log scale)'
set logscale y
set yrange [0.001:100]
set grid
set key left top opaque box
set xtics (%s)
plot %s
""" % (path, ", ".join("'%dk' %d" % (e // 1000, e) for _, e in many), series)
    subprocess.run(["gnuplot"], input=script, text=True, check=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--mode", choices=sorted(PLANS), default="full")
    ap.add_argument("--data", required=True)
    ap.add_argument("--kiv", required=True)
    ap.add_argument("--rwloop", required=True)
    ap.add_argument("--results", required=True)
    ap.add_argument("--plot", required=True)
    ap.add_argument("--rounds", type=int, default=0, help="override every set's rounds")
    ap.add_argument("--no-instructions", action="store_true")
    ap.add_argument("--started", type=float, default=time.time())
    ap.add_argument("--command", default="bash bench/run.sh")
    ap.add_argument("--revision", default="unknown")
    args = ap.parse_args()

    load_start = os.getloadavg()
    plan = [(s, args.rounds or r) for s, r in PLANS[args.mode]]
    many = [s for s, _ in plan if corpus.SETS[s][0] == "tiny"]
    work = os.path.join(args.data, "work")
    os.makedirs(work, exist_ok=True)
    tools = make_tools(args)
    by_key = {t.key: t for t in tools}

    sets = {}
    medians = {}
    for name, rounds in plan:
        set_dir = os.path.join(args.data, name)
        ctx = {"a": os.path.join(set_dir, "A.zip"), "b": os.path.join(set_dir, "B.zip"),
               "out": os.path.join(work, "out.zip"), "smallest_many": many[0]}
        pair = dict(zip(*[iter(open(os.path.join(set_dir, "pair.txt")).read().split())] * 2))
        print("set %s: checking" % name, flush=True)
        info = check_set(ctx, args)
        info["pair"] = {k: int(v) for k, v in pair.items()}
        info["entries"] = int(pair["entries"])
        info["a_bytes"] = os.path.getsize(ctx["a"])
        info["b_bytes"] = os.path.getsize(ctx["b"])
        subprocess.run(["cat", ctx["a"], ctx["b"]], stdout=subprocess.DEVNULL, check=True)
        info["timing"] = time_set(name, rounds, tools, ctx, work)
        info["rounds"] = rounds
        for key, res in info["timing"].items():
            medians[(name, key)] = statistics.median(res["times"])
        info["strace"] = strace_counts(ctx, args, work)
        sets[name] = info

    instructions = {}
    cg_files = {}
    if not args.no_instructions:
        jobs = []
        for name in reversed(many):  # largest first
            set_dir = os.path.join(args.data, name)
            ctx = {"a": os.path.join(set_dir, "A.zip"), "b": os.path.join(set_dir, "B.zip"),
                   "out": "@OUT@", "smallest_many": many[0]}
            for tool in tools:
                if tool.instructions:
                    jobs.append((name, tool.key, tool.argv(ctx)))
        # Heaviest first: zipmerge and Python on the largest set take the longest.
        weight = {"zipmerge": 0, "python": 1, "zipcopy": 2, "kiv": 3, "cp": 4}
        jobs.sort(key=lambda j: (weight.get(j[1], 9), -corpus.SETS[j[0]][1]))
        at_once = max(2, min(len(jobs), (os.cpu_count() or 2) // 2))
        print("counting instructions: %d callgrind runs, %d at once" % (len(jobs), at_once),
              flush=True)
        instructions, cg_files = count_instructions(jobs, args.data, at_once)

    load_end = os.getloadavg()
    elapsed = time.time() - args.started
    write_results(args, plan, many, sets, medians, tools, by_key, instructions, cg_files,
                  load_start, load_end, elapsed)
    if len(many) >= 2:
        plot(args.plot, [(s, sets[s]["entries"]) for s in many], medians, tools,
             os.path.join(work, "entries.dat"))
    print(open(args.results).read())


def write_results(args, plan, many, sets, medians, tools, by_key, instructions, cg_files,
                  load_start, load_end, elapsed):
    out = []
    w = out.append
    w("# kiv benchmark results (%s mode)\n" % args.mode)
    w("- Command: `%s` (took %.1f min in all, building and corpus included)" %
      (args.command, elapsed / 60.0))
    w("- Date: %s" % datetime.datetime.now().strftime("%Y-%m-%d %H:%M"))
    w("- kiv: %s; Release build" % args.revision)
    w("- Machine: %s; load average %.1f at the start, %.1f at the end (the machine is shared)"
      % (machine(), load_start[0], load_end[0]))
    w("- Tools: " + "; ".join("%s: %s" % kv for kv in tool_versions().items()))
    w("- Method: interleaved rounds, order rotated each round, median wall time of runs "
      "spawned straight from the harness; peak memory from one more run of each tool under "
      "`/usr/bin/time -f %M` (maximum resident set); warm page cache; outputs removed and "
      "synced between runs outside the timing.\n")

    w("## Corpus\n")
    w("A: Info-ZIP `zip -X -D -9`; B: 7-Zip `7z a -tzip -mx=5 -mtc=off` over the same files "
      "(same timestamps); every entry of A matches exactly one of B by kiv's rule and none has "
      "a data descriptor (checked by `corpus.py` from the local headers). Data directory: "
      "`%s`.\n" % args.data)
    w("| set | entries | file bytes | A bytes | B bytes | A smaller | B smaller | tied | "
      "kiv output bytes | kiv output = Python peer's | unzip -t |")
    w("|---|---:|---:|---:|---:|---:|---:|---:|---:|---|---|")
    for name, _ in plan:
        s = sets[name]
        p = s["pair"]
        w("| %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s |" % (
            name, fmt_int(s["entries"]), fmt_int(p["file_bytes"]), fmt_int(s["a_bytes"]),
            fmt_int(s["b_bytes"]), fmt_int(p["a_smaller"]), fmt_int(p["b_smaller"]),
            fmt_int(p["tied"]), fmt_int(s["kiv_out_bytes"]),
            "byte-identical" if s["same_as_python"] else "DIFFERENT",
            "ok" if s["unzip_ok"] else "FAILED"))
    mismatch = [n for n, _ in plan
                if sets[n]["summary"]["A better"] is not None and
                (sets[n]["summary"]["B better"] != sets[n]["pair"]["b_smaller"])]
    w("\nkiv's own summary agrees with the corpus check's count of smaller B copies%s.\n"
      % ("" if not mismatch else " except on " + ", ".join(mismatch)))

    w("## Wall time and memory\n")
    for name, rounds in plan:
        s = sets[name]
        kiv_t = medians.get((name, "kiv"))
        cp_t = medians.get((name, "cp"))
        w("### %s: %s entries, A %.1f MB, B %.1f MB\n" % (
            name, fmt_int(s["entries"]), s["a_bytes"] / 1e6, s["b_bytes"] / 1e6))
        many_set = name in many
        header = "| tool | runs | median wall s | × cp | × kiv | peak memory | user s | sys s |"
        rule = "|---|---:|---:|---:|---:|---:|---:|---:|"
        if many_set and instructions:
            header += " instructions / entry |"
            rule += "---:|"
        w(header)
        w(rule)
        for tool in tools:
            res = s["timing"].get(tool.key)
            if res is None:
                continue
            t = medians[(name, tool.key)]
            row = "| %s | %d | %s | %.2f | %.2f | %s | %.2f | %.2f |" % (
                tool.label, len(res["times"]), fmt_seconds(t), t / cp_t, t / kiv_t,
                fmt_kib(max(res["rss"])), res["cpu"][0], res["cpu"][1])
            if many_set and instructions:
                total = instructions.get((name, tool.key))
                row += " %s |" % (fmt_int(total / s["entries"]) if total else "")
            w(row)
        w("")

    if instructions and len(many) >= 2:
        lo, hi = many[0], many[-1]
        w("## Instructions per entry (callgrind, user space only)\n")
        w("Totals from `valgrind --tool=callgrind` divided by the entry count; the marginal "
          "column is (total at %s − total at %s) / (entries at %s − entries at %s), which "
          "takes out start-up cost. System calls' kernel work is not counted, so `cp` (which "
          "copies in the kernel) shows almost nothing.\n" % (hi, lo, hi, lo))
        w("| tool | " + " | ".join(many) + " | marginal |")
        w("|---|" + "---:|" * (len(many) + 1))
        for tool in tools:
            if not tool.instructions:
                continue
            cells = []
            for name in many:
                total = instructions.get((name, tool.key))
                cells.append(fmt_int(total / sets[name]["entries"]) if total else "—")
            t_lo, t_hi = instructions.get((lo, tool.key)), instructions.get((hi, tool.key))
            marginal = ((t_hi - t_lo) / (sets[hi]["entries"] - sets[lo]["entries"])
                        if t_lo and t_hi else None)
            w("| %s | %s | %s |" % (tool.label, " | ".join(cells),
                                    fmt_int(marginal) if marginal is not None else "—"))
        w("")

    w("## Targets (issue 5)\n")
    w("| target | measured | met |")
    w("|---|---|---|")

    def row(target, measured, ok):
        w("| %s | %s | %s |" % (target, measured, "yes" if ok else "**no**"))

    if instructions and many:
        per = [instructions.get((n, "kiv")) / sets[n]["entries"]
               for n in many if instructions.get((n, "kiv"))]
        if len(per) == len(many):
            row("≤ 5,000 instructions per entry on the many-entry sets",
                ", ".join("%s %s" % (n, fmt_int(p)) for n, p in zip(many, per)),
                max(per) <= 5000)
            row("flat per-entry instructions from %s to %s (within 10%%)" % (many[0], many[-1]),
                "%s → %s (%.2f×)" % (fmt_int(per[0]), fmt_int(per[-1]), per[-1] / per[0]),
                per[-1] <= 1.1 * per[0])
    ratios = [(n, medians[(n, "kiv")] / medians[(n, "cp")]) for n in many]
    row("many tiny entries: kiv ≤ 4× cp", ", ".join("%s %.2f×" % r for r in ratios),
        all(r <= 4 for _, r in ratios))
    mixed = [n for n, _ in plan if corpus.SETS[n][0] == "mixed"]
    big = [n for n, _ in plan if corpus.SETS[n][0] == "big"]
    for n in mixed:
        r = medians[(n, "kiv")] / medians[(n, "cp")]
        row("%s (3,000-file set): kiv ≤ 1× cp" % n, "%.2f×" % r, r <= 1.0)
    for n in big:
        r = medians[(n, "kiv")] / medians[(n, "cp")]
        d = medians[(n, "kiv")] / medians[(n, "dd")]
        row("%s (large files): kiv ≤ 1× cp" % n, "%.2f×" % r, r <= 1.0)
        row("%s (large files): kiv ≤ 1.15× dd of B" % n, "%.2f×" % d, d <= 1.15)
    if len(many) >= 2:
        lo, hi = many[0], many[-1]
        rss_lo = max(sets[lo]["timing"]["kiv"]["rss"])
        rss_hi = max(sets[hi]["timing"]["kiv"]["rss"])
        per_entry = (rss_hi - rss_lo) * 1024.0 / (sets[hi]["entries"] - sets[lo]["entries"])
        row("peak memory a few hundred bytes per entry (marginal, ≤ 500 B taken as met)",
            "%.0f B per entry (%s at %s, %s at %s)" % (per_entry, fmt_kib(rss_lo), lo,
                                                       fmt_kib(rss_hi), hi),
            per_entry <= 500)
    for n in big + mixed:
        rss = max(sets[n]["timing"]["kiv"]["rss"])
        row("%s: memory not proportional to the data" % n,
            "%s for %.0f MB of input" % (fmt_kib(rss), (sets[n]["a_bytes"] + sets[n]["b_bytes"])
                                        / 1e6), rss < 64 * 1024)
    w("")

    w("## System calls of kiv (`strace -c -f`)\n")
    w("Bytes read and written are the sums of the calls' results (a separate `strace -e` run); "
      "the input is A and B together.\n")
    w("| set | entries | read calls | write calls | lseek | all calls | calls per entry | "
      "bytes read (× input) | bytes written | most frequent calls |")
    w("|---|---:|---:|---:|---:|---:|---:|---:|---:|---|")
    for name, _ in plan:
        st = sets[name].get("strace")
        if not st:
            continue
        e = sets[name]["entries"]
        calls = st["calls"]
        reads = sum(n for c, n in calls.items() if c in READ_CALLS)
        writes = sum(n for c, n in calls.items() if c in WRITE_CALLS)
        busiest = sorted(calls.items(), key=lambda kv: -kv[1])[:3]
        inputs = sets[name]["a_bytes"] + sets[name]["b_bytes"]
        w("| %s | %s | %s | %s | %s | %s | %.3f | %s (%.2f×) | %s | %s |" % (
            name, fmt_int(e), fmt_int(reads), fmt_int(writes), fmt_int(calls.get("lseek", 0)),
            fmt_int(st["total"]), st["total"] / e, fmt_int(st["bytes_read"]),
            st["bytes_read"] / inputs, fmt_int(st["bytes_written"]),
            ", ".join("%s %s" % (c, fmt_int(n)) for c, n in busiest)))
    w("")

    if many and (many[-1], "kiv") in cg_files and os.path.exists(cg_files[(many[-1], "kiv")]):
        w("## Where kiv spends its instructions (%s, callgrind, exclusive)\n" % many[-1])
        w("```")
        w("\n".join(top_functions(cg_files[(many[-1], "kiv")])))
        w("```\n")

    w("## What each peer does\n")
    w("- `kiv A B out /q /y`: scans the local headers of A and B, picks for each entry of A "
      "the smaller copy, copies its compressed bytes, writes a fresh central directory.")
    w("- `cp A out`, `cat A B > /dev/null`, `dd if=B of=out bs=64K`, the 64 KiB read/write "
      "loop (`rwloop.c`): I/O floors. cp copies A in the kernel (copy_file_range); cat only "
      "reads both inputs; dd and the loop copy B through a 64 KiB user buffer.")
    w("- `zipmerge out A B` (libzip): merges whole archives. It reads both central "
      "directories, adds every entry of A and then every entry of B, an entry of B replacing "
      "A's entry of the same name whatever the sizes; so it never picks the smaller copy, "
      "keeps B-only entries, matches on exact names only (no CRC, time or size), keeps the "
      "extra fields it carries, and writes to a temporary file that it renames. `-I` makes "
      "its names case-insensitive like kiv's, and its look-ups linear, so that form ran once, "
      "on %s only." % (many[0] if many else "the smallest set"))
    w("- `python3 pyzipmerge.py A B out` (`bench/pyzipmerge.py`): kiv's job with zipfile. It "
      "reads each input's central directory (not the local headers), matches by kiv's rule "
      "with a dict, seeks to and re-reads the local header of each chosen entry to find its "
      "data, copies the compressed bytes through a 64 KiB buffer and writes the same layout as "
      "kiv (no extra fields, no data descriptors), hence the byte-identical outputs above.")
    w("- `zip A --copy --out out` (Info-ZIP): copies every entry of A to a new archive; no "
      "second input and no matching; keeps extra fields; writes a temporary file and renames "
      "it.\n")
    with open(args.results, "w") as f:
        f.write("\n".join(out) + "\n")


if __name__ == "__main__":
    main()
