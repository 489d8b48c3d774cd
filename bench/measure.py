#!/usr/bin/env python3
"""Times kiv and its peers on the corpus, counts instructions and system calls, and writes the
results table and the plot. run.sh builds everything first and calls this; see README.md.

Each set gets a check pass first (kiv's own summary, kiv's output against the Python peer's,
`unzip -tqq` of kiv's output), then interleaved rounds: every round runs every tool once, in
an order rotated by one each round, so that drift in the machine's load is spread over all
tools. Wall time is the median over the rounds; peak memory comes from one more run of each
tool under /usr/bin/time (its maximum resident set, the figure `time -v` prints). Outputs are
removed and the file system synced between runs, outside the timing, so no run pays for an
earlier one's write-back. The inputs stay in the page cache throughout: those figures are
warm-cache ones. A few sets (COLD) also get cold rounds of kiv and cp, with the page cache
dropped before each run, outside the timing; that needs root.

kiv and the floors run on every set; the other peers on the base sets (B in 7-Zip's order)
and, for the Python peer, the streamed set too, which keeps the full run short. The Python
peer's output is compared with kiv's on every set all the same. The scale set (SCALE, a
million entries) gets kiv and the floors only, and no callgrind run.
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

# (set, rounds): the median of nine interleaved rounds for every set of the full run.
PLANS = {
    "full": [("mid", 9)] +
            [(s % n, 9) for n in ("30k", "60k", "100k")
             for s in ("tiny%s-same", "tiny%s", "tiny%s-random")] +
            [("tiny30k-streamed", 9), ("tiny1m", 9), ("big", 9)],
    "quick": [("q_mid", 2)] +
             [(s % n, 2) for n in ("3k", "6k", "10k")
              for s in ("q_tiny%s-same", "q_tiny%s", "q_tiny%s-random")] +
             [("q_tiny3k-streamed", 2), ("q_tiny100k", 2), ("q_big", 1)],
}
# The sets timed cold as well (page cache dropped before each run), and their rounds.
COLD = {
    "full": (["mid", "tiny100k", "tiny100k-same", "tiny100k-random"], 5),
    "quick": (["q_mid", "q_tiny10k", "q_tiny10k-same", "q_tiny10k-random"], 1),
}
COLD_TOOLS = ("kiv", "cp")
DROP_CACHES = "/proc/sys/vm/drop_caches"
# The scale sets: ten times the largest of the other tiny sets, B in 7-Zip's order only. Kept
# out of the order tables, the tiny targets and the plot; checked for linearity instead.
SCALE = ("tiny1m", "q_tiny100k")
# The three orders of B against the same A, in the order the tables show them.
ORDERS = [("same", "same order as A"), ("7z", "7-Zip's order (names sorted)"),
          ("random", "random order")]
ORDER_LABEL = dict(ORDERS)
ORDER_LABEL["streamed"] = "jar, data descriptors (A: zip -9 with UT and ux fields)"
# A tool that has already spent this long on a set in three runs sits out the later rounds.
SLOW_TOOL_SECONDS = 60.0
GNU_TIME = "/usr/bin/time"
READ_CALLS = ["read", "pread64", "readv", "preadv", "preadv2"]
WRITE_CALLS = ["write", "pwrite64", "writev", "pwritev", "pwritev2", "copy_file_range",
               "sendfile", "splice"]

# The targets, as the summary checks them. kiv's median wall time against cp A out's:
TARGET_MID_CP = 1.05  # the 3,000-file set
TARGET_BIG_CP = 1.0  # the large files
TARGET_TINY_CP = 2.0  # each tiny set with B in A's order or in 7-Zip's
TARGET_RANDOM_CP = 2.5  # each tiny set with B in a random order
# kiv's time with B in 7-Zip's order (names sorted) or in a random one, against its time with B
# in A's order, at each tiny size
TARGET_ORDER = 1.3
TARGET_COLD_MID_CP = 1.3  # the 3,000-file set, page cache dropped before each run
# ... and the 100,000-entry sets cold: the warm target of their order (TARGET_TINY_CP or
# TARGET_RANDOM_CP)
TARGET_SCALE_TIME = 1.10  # time per entry at a million entries at most this times 100,000's
TARGET_FLAT = 1.10  # a figure at the largest tiny set at most this times the smallest's
TARGET_STREAMED = 1.10  # streamed pair's kiv time at most this times the plain pair's
TARGET_INSTRUCTIONS = 1000  # per entry of A
TARGET_BYTES_PER_ENTRY = 200  # peak memory's slope from the smallest to the largest tiny set


class Tool:
    def __init__(self, key, label, argv, only=None, stdout_null=False, instructions=False,
                 plot=None, max_runs=None):
        self.key = key
        self.label = label
        self.plot = plot  # the plot's name for the tool, None for none
        self.argv = argv  # function (ctx) -> argument list
        self.only = only  # function (set name, ctx) -> bool, or None for every set
        self.stdout_null = stdout_null
        # "all": counted under callgrind on every many-entry set; "peer": on the smallest base
        # one (every base one with --all-instructions); False: never
        self.instructions = instructions
        self.max_runs = max_runs


def base_set(name, ctx=None):
    return corpus.how_of(name) == "7z" and name not in SCALE


def make_tools(args):
    py = sys.executable
    pyzip = os.path.join(HERE, "pyzipmerge.py")
    return [
        Tool("kiv", "kiv A B out /q /y",
             lambda c: [args.kiv, c["a"], c["b"], c["out"], "/q", "/y"],
             instructions="all", plot="kiv"),
        Tool("cp", "cp A out", lambda c: ["cp", c["a"], c["out"]], instructions="all",
             plot="cp A out"),
        Tool("cat", "cat A B > /dev/null", lambda c: ["cat", c["a"], c["b"]],
             stdout_null=True),
        Tool("dd", "dd if=B of=out bs=64K",
             lambda c: ["dd", "if=" + c["b"], "of=" + c["out"], "bs=64K", "status=none"],
             plot="dd if=B of=out bs=64K"),
        Tool("rwloop", "64 KiB read/write loop, B to out",
             lambda c: [args.rwloop, c["b"], c["out"]]),
        Tool("zipmerge", "zipmerge out A B",
             lambda c: ["zipmerge", c["out"], c["a"], c["b"]], only=base_set,
             instructions="peer", plot="zipmerge"),
        # Case-insensitive names, as kiv matches them; libzip then looks names up by a linear
        # walk, so this runs once, on the smallest many-entry set only.
        Tool("zipmerge_i", "zipmerge -I out A B (once)",
             lambda c: ["zipmerge", "-I", c["out"], c["a"], c["b"]],
             only=lambda name, c: name == c["smallest_many"], max_runs=1),
        Tool("python", "python3 pyzipmerge.py A B out",
             lambda c: [py, pyzip, c["a"], c["b"], c["out"]],
             only=lambda name, c: corpus.how_of(name) in ("7z", "streamed") and
             name not in SCALE,
             instructions="peer", plot="pyzipmerge.py"),
        Tool("zipcopy", "zip A --copy --out out",
             lambda c: ["zip", "-q", c["a"], "--copy", "--out", c["out"]], only=base_set,
             instructions="peer", plot="zip --copy (A only)"),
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


def drop_caches():
    """Writes dirty pages back and drops the page cache (with dentries and inodes); returns
    None, or why it could not."""
    if os.geteuid() != 0:
        return "the page cache cannot be dropped here: not run as root"
    os.sync()
    try:
        with open(DROP_CACHES, "w") as f:
            f.write("3\n")
    except OSError as e:
        return "the page cache cannot be dropped here: writing %s failed: %s" % (
            DROP_CACHES, e.strerror)
    return None


def time_cold(name, rounds, tools, ctx, work):
    """kiv and cp, interleaved, each run with the page cache dropped right before it, outside
    the timing. Returns ({tool key: [seconds, ...]}, None), or (None, why not) when the cache
    cannot be dropped."""
    active = [t for t in tools if t.key in COLD_TOOLS]
    times = {t.key: [] for t in active}
    err = os.path.join(work, "stderr.txt")
    for r in range(rounds):
        for tool in active[r % len(active):] + active[:r % len(active)]:
            clear_output(ctx)
            why = drop_caches()
            if why is not None:
                return None, why
            seconds, code, _ = run_once(tool.argv(ctx), work, tool.stdout_null, err)
            if code != 0:
                sys.exit("%s failed cold on %s (exit %d): %s" % (tool.label, name, code,
                                                                   open(err).read()[-2000:]))
            times[tool.key].append(seconds)
        print("  %s cold round %d/%d done" % (name, r + 1, rounds), flush=True)
    clear_output(ctx)
    return times, None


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


def order_grid(names):
    """{order: [(entries, set name), ...] by entries} for the sets of the three orders."""
    grid = {}
    for name in names:
        how = corpus.how_of(name)
        if corpus.kind_of(name) == "tiny" and how in ORDER_LABEL and how != "streamed":
            grid.setdefault(how, []).append((corpus.entries_of(name), name))
    for rows in grid.values():
        rows.sort()
    return grid


def plot(path, grid, medians, tools, data_file):
    """Two panels: wall time against entry count for kiv in each order of B and for the floors
    and peers (on B in 7-Zip's order); and kiv's time as a multiple of cp's, per order."""
    sizes = sorted({e for rows in grid.values() for e, _ in rows})
    by_size = {order: dict(rows) for order, rows in grid.items()}
    orders = [o for o, _ in ORDERS if o in grid]
    peers = [t for t in tools if t.plot and t.key != "kiv"]

    def value(order, size, key):
        name = by_size.get(order, {}).get(size)
        v = medians.get((name, key)) if name else None
        return "%.6f" % v if v is not None else "NaN"

    def ratio(order, size):
        name = by_size.get(order, {}).get(size)
        if name and (name, "kiv") in medians and (name, "cp") in medians:
            return "%.4f" % (medians[(name, "kiv")] / medians[(name, "cp")])
        return "NaN"

    columns = ["kiv_" + o for o in orders] + [t.key for t in peers] + ["ratio_" + o
                                                                       for o in orders]
    with open(data_file, "w") as f:
        f.write("# entries " + " ".join(columns) + "\n")
        for size in sizes:
            cells = [value(o, size, "kiv") for o in orders]
            cells += [value("7z", size, t.key) for t in peers]
            cells += [ratio(o, size) for o in orders]
            f.write("%d %s\n" % (size, " ".join(cells)))
    styles = {"same": "lc rgb '#1b7837' pt 7", "7z": "lc rgb '#2166ac' pt 5",
              "random": "lc rgb '#b2182b' pt 9"}
    left = []
    for i, order in enumerate(orders):
        left.append("'%s' using 1:%d with linespoints lw 2 %s title \"kiv, B in %s\""
                    % (data_file, i + 2, styles[order], ORDER_LABEL[order]))
    colours = ["#404040", "#999999", "#e08214", "#8073ac", "#35978f", "#c51b7d"]
    for j, tool in enumerate(peers):
        left.append("'%s' using 1:%d with linespoints lw 1 dt 2 pt 6 lc rgb '%s' title \"%s\""
                    % (data_file, len(orders) + j + 2, colours[j % len(colours)], tool.plot))
    right = ["%g with lines lw 1 dt 3 lc rgb 'black' title 'target %g×'"
             % (TARGET_TINY_CP, TARGET_TINY_CP)]
    if "random" in orders:
        right.append("%g with lines lw 1 dt 3 lc rgb '%s' title 'target %g×, B in random order'"
                     % (TARGET_RANDOM_CP, "#b2182b", TARGET_RANDOM_CP))
    for i, order in enumerate(orders):
        right.append("'%s' using 1:%d with linespoints lw 2 %s title \"B in %s\""
                     % (data_file, len(orders) + len(peers) + i + 2, styles[order],
                        ORDER_LABEL[order]))
    tics = ", ".join("'%dk' %d" % (e // 1000, e) for e in sizes)
    script = """
set terminal pngcairo size 1400,640 font ',11'
set output '%s'
set multiplot layout 1,2 title 'Many tiny entries: median of interleaved rounds, warm cache'
set title 'Wall time against entry count'
set xlabel 'entries in A (and in B)'
set ylabel 'seconds (log scale)'
set logscale y
set yrange [0.001:100]
set grid
set key left top opaque box
set xtics (%s)
plot %s
unset logscale y
set title 'kiv against cp A out, by the order of B'
set ylabel 'kiv wall time / cp wall time'
set yrange [0:*]
set key left top opaque box
plot %s
unset multiplot
""" % (path, tics, ", ".join(left), ", ".join(right))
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
    ap.add_argument("--all-instructions", action="store_true",
                    help="count the peers' instructions on every base tiny set, not only the "
                         "smallest")
    ap.add_argument("--no-cold", action="store_true",
                    help="skip the cold-cache rounds (which drop the whole machine's page "
                         "cache)")
    ap.add_argument("--cold-rounds", type=int, default=0,
                    help="rounds with the page cache dropped (default: the mode's, or "
                         "--rounds where that is fewer)")
    ap.add_argument("--sets", default="",
                    help="time only these sets of the mode's plan (names apart by spaces)")
    ap.add_argument("--started", type=float, default=time.time())
    ap.add_argument("--command", default="bash bench/run.sh")
    ap.add_argument("--revision", default="unknown")
    args = ap.parse_args()

    load_start = os.getloadavg()
    plan = [(s, args.rounds or r) for s, r in PLANS[args.mode]]
    if args.sets:
        wanted = args.sets.split()
        unknown = [s for s in wanted if s not in dict(plan)]
        if unknown:
            sys.exit("not in the %s plan: %s" % (args.mode, " ".join(unknown)))
        plan = [(s, r) for s, r in plan if s in wanted]
    many = [s for s, _ in plan if corpus.kind_of(s) == "tiny" and s not in SCALE]
    base_many = [s for s in many if corpus.how_of(s) == "7z"]
    smallest_many = min(base_many, key=corpus.entries_of) if base_many else None
    work = os.path.join(args.data, "work")
    os.makedirs(work, exist_ok=True)
    tools = make_tools(args)
    cold_sets, cold_rounds = COLD[args.mode]
    if not args.cold_rounds and args.rounds:
        cold_rounds = min(cold_rounds, args.rounds)
    cold_rounds = args.cold_rounds or cold_rounds
    # Cold runs per set, and why there are none where there are none.
    cold = {"rounds": cold_rounds, "times": {},
            "note": "skipped (--no-cold)" if args.no_cold else None}

    sets = {}
    medians = {}
    for name, rounds in plan:
        set_dir = os.path.join(args.data, name)
        ctx = {"a": os.path.join(set_dir, "A.zip"), "b": os.path.join(set_dir, "B.zip"),
               "out": os.path.join(work, "out.zip"), "smallest_many": smallest_many}
        print("set %s: checking" % name, flush=True)
        info = check_set(ctx, args)
        info["pair"] = corpus.read_pair_txt(set_dir)
        info["entries"] = info["pair"]["entries"]
        info["a_bytes"] = os.path.getsize(ctx["a"])
        info["b_bytes"] = os.path.getsize(ctx["b"])
        subprocess.run(["cat", ctx["a"], ctx["b"]], stdout=subprocess.DEVNULL, check=True)
        info["timing"] = time_set(name, rounds, tools, ctx, work)
        info["rounds"] = rounds
        for key, res in info["timing"].items():
            medians[(name, key)] = statistics.median(res["times"])
        if name in cold_sets and cold["note"] is None:
            print("set %s: cold rounds (page cache dropped before each run)" % name,
                  flush=True)
            times, cold["note"] = time_cold(name, cold_rounds, tools, ctx, work)
            if times is not None:
                cold["times"][name] = times
            else:
                print("  no cold rounds: %s" % cold["note"], flush=True)
        info["strace"] = strace_counts(ctx, args, work)
        sets[name] = info

    instructions = {}
    cg_files = {}
    if not args.no_instructions:
        jobs = []
        for name in sorted(many, key=corpus.entries_of, reverse=True):
            set_dir = os.path.join(args.data, name)
            ctx = {"a": os.path.join(set_dir, "A.zip"), "b": os.path.join(set_dir, "B.zip"),
                   "out": "@OUT@", "smallest_many": smallest_many}
            for tool in tools:
                if tool.instructions == "all" or (
                        tool.instructions == "peer" and tool.only(name, ctx) and
                        (args.all_instructions or name == smallest_many)):
                    jobs.append((name, tool.key, tool.argv(ctx)))
        # Heaviest first: zipmerge and Python on the largest set take the longest.
        weight = {"zipmerge": 0, "python": 1, "zipcopy": 2, "kiv": 3, "cp": 4}
        jobs.sort(key=lambda j: (weight.get(j[1], 9), -corpus.entries_of(j[0])))
        at_once = max(2, min(len(jobs), (os.cpu_count() or 2) // 2))
        print("counting instructions: %d callgrind runs, %d at once" % (len(jobs), at_once),
              flush=True)
        instructions, cg_files = count_instructions(jobs, args.data, at_once)

    load_end = os.getloadavg()
    elapsed = time.time() - args.started
    grid = order_grid(many)
    write_results(args, plan, many, grid, sets, medians, tools, instructions, cg_files, cold,
                  load_start, load_end, elapsed)
    if grid and max(len(rows) for rows in grid.values()) >= 2:
        plot(args.plot, grid, medians, tools, os.path.join(work, "entries.dat"))
    print(open(args.results).read())


def describe(name):
    how = corpus.how_of(name)
    if how == "7z":
        return "7-Zip's order" if corpus.kind_of(name) == "tiny" else "7-Zip"
    return ORDER_LABEL[how]


def write_results(args, plan, many, grid, sets, medians, tools, instructions, cg_files, cold,
                  load_start, load_end, elapsed):
    out = []
    w = out.append
    names = [n for n, _ in plan]
    by_key = {t.key: t for t in tools}

    def med(name, key):
        return medians.get((name, key))

    def per_entry(name, key="kiv"):
        total = instructions.get((name, key))
        return total / sets[name]["entries"] if total else None

    def peak(name, key="kiv"):
        res = sets[name]["timing"].get(key)
        return max(res["rss"]) if res and res["rss"] else None

    def x(name, key, ref):
        a, b = med(name, key), med(name, ref)
        return a / b if a is not None and b else None

    def fx(v, digits=2):
        return ("%." + str(digits) + "f×") % v if v is not None else "—"

    def fi(v):
        return fmt_int(v) if v is not None else "—"

    def fk(v):
        return fmt_kib(v) if v is not None else "—"

    def verdict(ok):
        if ok is None:
            return "not measured"
        return "yes" if ok else "**no**"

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
      "synced between runs outside the timing; the cold rows drop the page cache before "
      "each run instead. Instructions from `valgrind --tool=callgrind` (user space only), "
      "divided by the entries of A.\n")

    # --- targets -----------------------------------------------------------------------------
    w("## Targets\n")
    w("kiv × cp is kiv's median wall time over `cp A out`'s in the same interleaved rounds. "
      "The first rows are the floor targets: each large set, and each tiny set in every order "
      "of B (%.2f× for B in A's order or in 7-Zip's, %.2f× for B in a random order); then "
      "the cold-cache rows (page cache dropped before each run of each tool; the "
      "100,000-entry sets in each order against that order's target) and the scale set's "
      "linearity. \"Flat\" means that the figure at the largest tiny set is at most %.2f "
      "times the figure at the smallest one of the same order (a fall counts as flat). "
      "Memory per entry is the slope of kiv's peak memory between the smallest and the "
      "largest tiny set of one order, so that start-up and buffers (the constant) drop out.\n"
      % (TARGET_TINY_CP, TARGET_RANDOM_CP, TARGET_FLAT))
    w("| target | measured | holds |")
    w("|---|---|---|")

    def row(target, measured, ok):
        w("| %s | %s | %s |" % (target, measured, verdict(ok)))

    def warm_limit(n):
        kind = corpus.kind_of(n)
        if kind == "mixed":
            return TARGET_MID_CP
        if kind == "big":
            return TARGET_BIG_CP
        return TARGET_RANDOM_CP if corpus.how_of(n) == "random" else TARGET_TINY_CP

    def cold_limit(n):
        return TARGET_COLD_MID_CP if corpus.kind_of(n) == "mixed" else warm_limit(n)

    large = [n for n in names if corpus.kind_of(n) in ("mixed", "big")]
    for n in large:
        r = x(n, "kiv", "cp")
        row("%s (%s files): kiv ≤ %.2f× cp A out" % (n, fmt_int(sets[n]["entries"]),
                                                    warm_limit(n)),
            fx(r), r <= warm_limit(n))
    ordered = [(o, rows) for o, _ in ORDERS for oo, rows in grid.items() if oo == o]
    tiny_sets = [name for _, rows in ordered for _, name in rows]
    for order, rows in ordered:
        for e, n in rows:
            r = x(n, "kiv", "cp")
            row("%s (%s entries, B in %s): kiv ≤ %.2f× cp A out" % (
                n, fmt_int(e), ORDER_LABEL[order], warm_limit(n)), fx(r), r <= warm_limit(n))

    # B's order against A's, size by size: how much B's order still costs.
    by_size = {}
    for order, rows in ordered:
        for e, n in rows:
            by_size.setdefault(e, {})[order] = n
    for e in sorted(by_size):
        got = by_size[e]
        if "same" not in got:
            continue
        for order in ("7z", "random"):
            if order not in got:
                continue
            t, t_same = med(got[order], "kiv"), med(got["same"], "kiv")
            row("%s entries: kiv with B in %s ≤ %.2f× kiv with B in A's order (%s against %s)"
                % (fmt_int(e), ORDER_LABEL[order], TARGET_ORDER, got[order], got["same"]),
                "%.2f× (%s s against %s s)" % (t / t_same, fmt_seconds(t), fmt_seconds(t_same)),
                t <= TARGET_ORDER * t_same)

    def cold_median(n, key):
        return statistics.median(cold["times"][n][key])

    cold_planned = [n for n in names if n in COLD[args.mode][0]]
    for n in cold_planned:
        target = "%s (%s), page cache dropped before each run: kiv ≤ %.2f× cp A out" % (
            n, "%s %s" % (fmt_int(sets[n]["entries"]),
                          "files" if corpus.kind_of(n) == "mixed" else
                          "entries, B in %s" % describe(n)), cold_limit(n))
        if n in cold["times"]:
            r = cold_median(n, "kiv") / cold_median(n, "cp")
            row(target, "%s (kiv %s s, cp %s s; median of %d)" % (
                fx(r), fmt_seconds(cold_median(n, "kiv")), fmt_seconds(cold_median(n, "cp")),
                len(cold["times"][n]["kiv"])), r <= cold_limit(n))
        else:
            row(target, "not measured: %s" % (cold["note"] or "?"), None)

    # The scale set against the largest of the other base tiny sets (B in 7-Zip's order).
    series = sorted((corpus.entries_of(n), n) for n in names
                    if corpus.kind_of(n) == "tiny" and corpus.how_of(n) == "7z")
    scale = [(e, n) for e, n in series if n in SCALE]
    scale_ref = None
    if scale:
        below = [(e, n) for e, n in series if n not in SCALE]
        scale_ref = below[-1] if below else None
        (e_hi, hi) = scale[0]
        if scale_ref is None:
            row("%s: time and memory linear in entries" % hi,
                "not measured: no smaller base tiny set in this run", None)
        else:
            e_lo, lo = scale_ref
            t_lo, t_hi = med(lo, "kiv") / e_lo, med(hi, "kiv") / e_hi
            row("%s (%s entries): kiv's time per entry ≤ %.2f× %s's (%s entries)"
                % (hi, fmt_int(e_hi), TARGET_SCALE_TIME, lo, fmt_int(e_lo)),
                "%.3f µs against %.3f µs: %s" % (t_hi * 1e6, t_lo * 1e6, fx(t_hi / t_lo)),
                t_hi <= TARGET_SCALE_TIME * t_lo)
            slope = (peak(hi) - peak(lo)) * 1024.0 / (e_hi - e_lo)
            row("%s: peak memory ≤ %d B per entry from %s up (the slope between the two)"
                % (hi, TARGET_BYTES_PER_ENTRY, lo),
                "%.0f B per entry (%s at %s, %s at %s)" % (slope, fk(peak(lo)), lo,
                                                          fk(peak(hi)), hi),
                slope <= TARGET_BYTES_PER_ENTRY)

    for order, rows in ordered:
        if len(rows) < 2:
            continue
        lo, hi = rows[0][1], rows[-1][1]
        r_lo, r_hi = x(lo, "kiv", "cp"), x(hi, "kiv", "cp")
        row("kiv × cp flat in entry count, B in %s" % ORDER_LABEL[order],
            "%s at %s, %s at %s: %.2f×" % (fx(r_lo), lo, fx(r_hi), hi, r_hi / r_lo),
            r_hi <= TARGET_FLAT * r_lo)
    streamed = [(n, corpus.base_of(n)) for n in names
                if corpus.how_of(n) == "streamed" and corpus.base_of(n) in sets]
    for s, p in streamed:
        t_s, t_p = med(s, "kiv"), med(p, "kiv")
        row("streamed/metadata pair %s within %d%% of the plain pair of the same files, %s "
            "(kiv's wall time)" % (s, round((TARGET_STREAMED - 1) * 100), p),
            "%s s against %s s: %.2f× (× cp %s against %s)" % (
                fmt_seconds(t_s), fmt_seconds(t_p), t_s / t_p, fx(x(s, "kiv", "cp")),
                fx(x(p, "kiv", "cp"))),
            t_s <= TARGET_STREAMED * t_p)
    counted = [n for n in tiny_sets + [s for s, _ in streamed] if per_entry(n) is not None]
    if instructions:
        row("≤ %s instructions per entry of A on every tiny set (reading central directories "
            "and carrying metadata included)" % fmt_int(TARGET_INSTRUCTIONS),
            ", ".join("%s %s" % (n, fi(per_entry(n))) for n in counted),
            all(per_entry(n) <= TARGET_INSTRUCTIONS for n in counted)
            if len(counted) == len(tiny_sets) + len(streamed) else None)
        for order, rows in ordered:
            if len(rows) < 2:
                continue
            lo, hi = rows[0][1], rows[-1][1]
            i_lo, i_hi = per_entry(lo), per_entry(hi)
            if i_lo is None or i_hi is None:
                row("instructions per entry flat, B in %s" % ORDER_LABEL[order], "—", None)
                continue
            row("instructions per entry flat, B in %s" % ORDER_LABEL[order],
                "%s at %s, %s at %s: %.2f×" % (fi(i_lo), lo, fi(i_hi), hi, i_hi / i_lo),
                i_hi <= TARGET_FLAT * i_lo)
    else:
        row("≤ %s instructions per entry of A, flat" % fmt_int(TARGET_INSTRUCTIONS),
            "not counted (--no-instructions)", None)
    slopes = {}
    for order, rows in ordered:
        if len(rows) < 2:
            continue
        (e_lo, lo), (e_hi, hi) = rows[0], rows[-1]
        slope = (peak(hi) - peak(lo)) * 1024.0 / (e_hi - e_lo)
        constant = peak(lo) * 1024.0 - slope * e_lo
        slopes[order] = (slope, constant)
        row("peak memory ≤ %d B per entry plus a constant, B in %s"
            % (TARGET_BYTES_PER_ENTRY, ORDER_LABEL[order]),
            "%.0f B per entry + %s (%s at %s, %s at %s)" % (
                slope, fmt_kib(constant / 1024.0), fk(peak(lo)), lo, fk(peak(hi)), hi),
            slope <= TARGET_BYTES_PER_ENTRY)
    for n in large:
        rss = peak(n)
        row("%s: memory not proportional to the data" % n,
            "%s for %.0f MB of input" % (fk(rss), (sets[n]["a_bytes"] + sets[n]["b_bytes"])
                                        / 1e6), rss < 64 * 1024)
    w("")

    # --- kiv per set ---------------------------------------------------------------------------
    w("## kiv against the floors, set by set\n")
    w("Median wall seconds; `cp A out` copies A in the kernel, `dd` copies B through a 64 KiB "
      "buffer (`dd if=B of=out bs=64K`).\n")
    w("| set | entries | B | kiv s | cp A out s | dd of B s | kiv × cp | kiv × dd of B | "
      "kiv instructions / entry | kiv peak memory |")
    w("|---|---:|---|---:|---:|---:|---:|---:|---:|---:|")
    for n in names:
        w("| %s | %s | %s | %s | %s | %s | %s | %s | %s | %s |" % (
            n, fmt_int(sets[n]["entries"]), describe(n), fmt_seconds(med(n, "kiv")),
            fmt_seconds(med(n, "cp")), fmt_seconds(med(n, "dd")), fx(x(n, "kiv", "cp")),
            fx(x(n, "kiv", "dd")), fi(per_entry(n)), fk(peak(n))))
    w("")

    # --- the three orders ---------------------------------------------------------------------
    if ordered:
        sizes = sorted({e for _, rows in ordered for e, _ in rows})
        lookup = {o: dict(rows) for o, rows in ordered}
        w("## Many tiny entries: three orders of B against the same A\n")
        w("Each size has one A (Info-ZIP's order) and three B's holding the same local entries "
          "byte for byte: in A's order, in 7-Zip's (by name within each directory, as 7-Zip "
          "wrote it) and in a seeded random order. kiv's output is the same in all three.\n")
        head = "| entries | " + " | ".join(ORDER_LABEL[o] for o, _ in ordered) + " |"
        rule = "|---:|" + "---:|" * len(ordered)

        def table(title, cell, extra_rows=()):
            w("%s\n" % title)
            w(head)
            w(rule)
            for e in sizes:
                w("| %s | %s |" % (fmt_int(e), " | ".join(
                    cell(lookup[o].get(e)) if lookup[o].get(e) else "—" for o, _ in ordered)))
            for label, f in extra_rows:
                w("| %s | %s |" % (label, " | ".join(f(o, rows) for o, rows in ordered)))
            w("")

        def growth(f):
            def cell(o, rows):
                a, b = f(rows[0][1]), f(rows[-1][1])
                return fx(b / a) if a and b and len(rows) >= 2 else "—"
            return cell

        table("kiv's median wall time, seconds:", lambda n: fmt_seconds(med(n, "kiv")))
        table("kiv × cp A out:", lambda n: fx(x(n, "kiv", "cp")),
              [("largest / smallest", growth(lambda n: x(n, "kiv", "cp")))])
        table("kiv × dd of B:", lambda n: fx(x(n, "kiv", "dd")))
        if instructions:
            def marginal(o, rows):
                (e_lo, lo), (e_hi, hi) = rows[0], rows[-1]
                t_lo, t_hi = instructions.get((lo, "kiv")), instructions.get((hi, "kiv"))
                if len(rows) < 2 or not t_lo or not t_hi:
                    return "—"
                return fmt_int((t_hi - t_lo) / (e_hi - e_lo))
            table("kiv's instructions per entry of A (callgrind):", lambda n: fi(per_entry(n)),
                  [("largest / smallest", growth(per_entry)),
                   ("marginal (difference of totals / difference of entries)", marginal)])
        table("kiv's peak memory:", lambda n: fk(peak(n)),
              [("slope, bytes per entry",
                lambda o, rows: "%.0f" % slopes[o][0] if o in slopes else "—"),
               ("constant", lambda o, rows: fmt_kib(slopes[o][1] / 1024.0)
                if o in slopes else "—")])

    # --- cold page cache ----------------------------------------------------------------------
    if cold_planned:
        w("## Cold page cache\n")
        w("Before each run of kiv and of `cp A out` the output is removed and then, outside "
          "the timing, `sync; echo 3 > %s` (page cache, dentries and inodes: both inputs and "
          "the programs themselves are read from the disk again). The two alternate, the order "
          "swapped each round; median of %d round%s. The warm figures are the table's above.\n"
          % (DROP_CACHES, cold["rounds"], "" if cold["rounds"] == 1 else "s"))
        if cold["times"]:
            w("| set | entries | B | kiv cold s | cp A out cold s | kiv × cp cold | "
              "kiv × cp warm | target (cold) |")
            w("|---|---:|---|---:|---:|---:|---:|---:|")
            for n in cold_planned:
                if n not in cold["times"]:
                    continue
                k, c = cold_median(n, "kiv"), cold_median(n, "cp")
                w("| %s | %s | %s | %s | %s | %s | %s | ≤ %.2f× |" % (
                    n, fmt_int(sets[n]["entries"]), describe(n), fmt_seconds(k),
                    fmt_seconds(c), fx(k / c), fx(x(n, "kiv", "cp")), cold_limit(n)))
            w("")
        missing = [n for n in cold_planned if n not in cold["times"]]
        if missing:
            w("Not measured cold: %s; %s.\n" % (", ".join(missing), cold["note"] or "?"))

    # --- scale --------------------------------------------------------------------------------
    if scale:
        e_hi, hi = scale[0]
        w("## Scale: %s, %s tiny entries\n" % (hi, fmt_int(e_hi)))
        w("Made like the other base tiny sets (the same generator; A by Info-ZIP, B by 7-Zip, "
          "in 7-Zip's order); kiv and the floors only, no peers and no callgrind run. kiv's "
          "time and peak memory per entry from the smallest base tiny set up, and the "
          "marginal figures between neighbouring sizes (difference of the figures over the "
          "difference of entries), which leave the start-up and the buffers out.\n")
        w("| set | entries | kiv s | cp A out s | kiv × cp | kiv µs / entry | marginal µs / "
          "entry | kiv peak memory | peak memory B / entry | marginal B / entry |")
        w("|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
        previous = None
        for e, n in series:
            t, m = med(n, "kiv"), peak(n) * 1024.0
            if previous:
                pe, pt, pm = previous
                dt = "%.3f" % ((t - pt) / (e - pe) * 1e6)
                dm = "%.0f" % ((m - pm) / (e - pe))
            else:
                dt = dm = "—"
            w("| %s | %s | %s | %s | %s | %.3f | %s | %s | %.0f | %s |" % (
                n, fmt_int(e), fmt_seconds(t), fmt_seconds(med(n, "cp")),
                fx(x(n, "kiv", "cp")), t / e * 1e6, dt, fk(peak(n)), m / e, dm))
            previous = (e, t, m)
        w("")
        if scale_ref:
            w("Linear means here: kiv's time per entry at %s at most %.2f times %s's, and peak "
              "memory growing by at most %d bytes per entry between them (the target rows "
              "above).\n" % (hi, TARGET_SCALE_TIME, scale_ref[1], TARGET_BYTES_PER_ENTRY))

    # --- streamed against plain ---------------------------------------------------------------
    for s, p in streamed:
        w("## Data descriptors and metadata: %s against %s\n" % (s, p))
        w("The same files (the generator and seed of %s): the plain pair is Info-ZIP `zip -X "
          "-D -9` (no extra fields) against 7-Zip; the streamed pair is Info-ZIP `zip -D -9` "
          "without -X (UT and ux fields in every local and central header, which kiv carries "
          "into the output) against Java's `jar --no-manifest` (deflated entries with data "
          "descriptors, whose sizes kiv takes from the central directory), with B's entries "
          "in the order 7-Zip gave them in %s. jar's deflate is weaker than 7-Zip's, so nearly "
          "every copy in the streamed pair's output comes from A (the `copies from B` "
          "column).\n" % (p, p))
        w("| pair | A | B | A bytes | B bytes | copies from B | data descriptors in B | kiv s | "
          "× cp | × dd of B | instructions / entry | peak memory |")
        w("|---|---|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
        for label, n, a_desc, b_desc in (
                ("plain", p, "zip -X -D -9", "7z -mx=5"),
                ("streamed", s, "zip -D -9 (UT, ux)", "jar (data descriptors)")):
            info = sets[n]
            w("| %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s |" % (
                "%s (%s)" % (label, n), a_desc, b_desc, fmt_int(info["a_bytes"]),
                fmt_int(info["b_bytes"]), fmt_int(info["pair"]["b_smaller"]),
                fmt_int(info["pair"].get("b_descriptors", 0)), fmt_seconds(med(n, "kiv")),
                fx(x(n, "kiv", "cp")), fx(x(n, "kiv", "dd")), fi(per_entry(n)),
                fk(peak(n))))
        i_s, i_p = per_entry(s), per_entry(p)
        w("| streamed / plain | | | %s | %s | | | %s | %s | %s | %s | %s |\n" % (
            fx(sets[s]["a_bytes"] / sets[p]["a_bytes"]),
            fx(sets[s]["b_bytes"] / sets[p]["b_bytes"]),
            fx(med(s, "kiv") / med(p, "kiv")),
            fx(x(s, "kiv", "cp") / x(p, "kiv", "cp")),
            fx(x(s, "kiv", "dd") / x(p, "kiv", "dd")),
            fx(i_s / i_p) if i_s and i_p else "—", fx(peak(s) / peak(p))))

    # --- corpus -------------------------------------------------------------------------------
    w("## Corpus\n")
    w("Base sets: A is Info-ZIP `zip -X -D -9`, B is 7-Zip `7z a -tzip -mx=5 -mtc=off`, over "
      "the same files (same timestamps). The order sets share their base's A and re-lay its "
      "B; the streamed set is described above. Every entry of A matches exactly one of B by "
      "kiv's rule, with the values kiv reads (local headers, and the central directory for "
      "entries with data descriptors), as `corpus.py` checks when it makes a set. Data "
      "directory: `%s`.\n" % args.data)
    w("| set | B | entries | file bytes | A bytes | B bytes | A smaller | B smaller | tied | "
      "data descriptors A / B | kiv output bytes | kiv output = Python peer's | unzip -t |")
    w("|---|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---|---|")
    for n in names:
        s = sets[n]
        p = s["pair"]
        w("| %s | %s | %s | %s | %s | %s | %s | %s | %s | %s / %s | %s | %s | %s |" % (
            n, describe(n), fmt_int(s["entries"]), fmt_int(p["file_bytes"]),
            fmt_int(s["a_bytes"]), fmt_int(s["b_bytes"]), fmt_int(p["a_smaller"]),
            fmt_int(p["b_smaller"]), fmt_int(p["tied"]), fmt_int(p.get("a_descriptors", 0)),
            fmt_int(p.get("b_descriptors", 0)), fmt_int(s["kiv_out_bytes"]),
            "byte-identical" if s["same_as_python"] else "DIFFERENT",
            "ok" if s["unzip_ok"] else "FAILED"))
    mismatch = [n for n in names
                if sets[n]["summary"]["A better"] is not None and
                (sets[n]["summary"]["B better"] != sets[n]["pair"]["b_smaller"])]
    w("\nkiv's own summary agrees with the corpus check's count of smaller B copies%s.\n"
      % ("" if not mismatch else " except on " + ", ".join(mismatch)))

    # --- every tool, set by set ---------------------------------------------------------------
    w("## Wall time and memory, every tool\n")
    w("kiv and the floors run on every set; zipmerge and `zip --copy` on the base sets only "
      "(not the scale set), the Python peer on those and the streamed set.\n")
    for name, rounds in plan:
        s = sets[name]
        kiv_t = med(name, "kiv")
        cp_t = med(name, "cp")
        dd_t = med(name, "dd")
        w("### %s: %s entries, A %.1f MB, B %.1f MB (%s)\n" % (
            name, fmt_int(s["entries"]), s["a_bytes"] / 1e6, s["b_bytes"] / 1e6,
            describe(name)))
        counted_here = any((name, t.key) in instructions for t in tools)
        header = ("| tool | runs | median wall s | × cp | × dd of B | × kiv | peak memory | "
                  "user s | sys s |")
        rule = "|---|---:|---:|---:|---:|---:|---:|---:|---:|"
        if counted_here:
            header += " instructions / entry |"
            rule += "---:|"
        w(header)
        w(rule)
        for tool in tools:
            res = s["timing"].get(tool.key)
            if res is None:
                continue
            t = med(name, tool.key)
            line = "| %s | %d | %s | %.2f | %.2f | %.2f | %s | %.2f | %.2f |" % (
                tool.label, len(res["times"]), fmt_seconds(t), t / cp_t, t / dd_t, t / kiv_t,
                fmt_kib(max(res["rss"])), res["cpu"][0], res["cpu"][1])
            if counted_here:
                v = per_entry(name, tool.key)
                line += " %s |" % (fi(v) if v is not None else "")
            w(line)
        w("")

    # --- instructions -------------------------------------------------------------------------
    if instructions:
        keys = [t for t in tools if t.instructions and
                any((n, t.key) in instructions for n in many)]
        w("## Instructions per entry (callgrind, user space only)\n")
        w("Totals from `valgrind --tool=callgrind` divided by the entries of A. System calls' "
          "kernel work is not counted, so `cp` (which copies in the kernel) shows almost "
          "nothing. The peers are counted on %s only (all base tiny sets with "
          "`--all-instructions`).\n" % ("every base tiny set" if args.all_instructions else
                                       (min((n for n in many if corpus.how_of(n) == "7z"),
                                            key=corpus.entries_of, default="—"))))
        w("| set | B | " + " | ".join(t.label for t in keys) + " |")
        w("|---|---|" + "---:|" * len(keys))
        rank = {o: i for i, (o, _) in enumerate(ORDERS + [("streamed", "")])}
        for n in sorted(many, key=lambda n: (corpus.entries_of(n), rank[corpus.how_of(n)])):
            w("| %s | %s | %s |" % (n, describe(n), " | ".join(
                fi(per_entry(n, t.key)) if (n, t.key) in instructions else "" for t in keys)))
        w("")

    # --- system calls -------------------------------------------------------------------------
    w("## System calls of kiv (`strace -c -f`)\n")
    w("Bytes read and written are the sums of the calls' results (a separate `strace -e` run); "
      "the input is A and B together.\n")
    w("| set | entries | read calls | write calls | lseek | all calls | calls per entry | "
      "bytes read (× input) | bytes written | most frequent calls |")
    w("|---|---:|---:|---:|---:|---:|---:|---:|---:|---|")
    for name in names:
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

    base_tiny = [n for n in many if corpus.how_of(n) == "7z"]
    profiled = ([max(base_tiny, key=corpus.entries_of)] if base_tiny else []) + \
        [s for s, _ in streamed]
    for n in profiled:
        f = cg_files.get((n, "kiv"))
        if f and os.path.exists(f):
            w("## Where kiv spends its instructions (%s, callgrind, exclusive)\n" % n)
            w("```")
            w("\n".join(top_functions(f)))
            w("```\n")

    # --- peers --------------------------------------------------------------------------------
    w("## What each peer does\n")
    w("- `kiv A B out /q /y`: scans the local headers of A and B (and the central directories "
      "for A's metadata and for the sizes of entries with data descriptors), picks for each "
      "entry of A the smaller copy, copies its compressed bytes, writes a fresh central "
      "directory.")
    w("- `cp A out`, `cat A B > /dev/null`, `dd if=B of=out bs=64K`, the 64 KiB read/write "
      "loop (`rwloop.c`): I/O floors. cp copies A in the kernel (copy_file_range); cat only "
      "reads both inputs; dd and the loop copy B through a 64 KiB user buffer.")
    if "zipmerge" in by_key:
        w("- `zipmerge out A B` (libzip): merges whole archives. It reads both central "
          "directories, adds every entry of A and then every entry of B, an entry of B "
          "replacing A's entry of the same name whatever the sizes; so it never picks the "
          "smaller copy, keeps B-only entries, matches on exact names only (no CRC, time or "
          "size), keeps the extra fields it carries, and writes to a temporary file that it "
          "renames. `-I` makes its names case-insensitive like kiv's, and its look-ups "
          "linear, so that form ran once, on %s only." % (
              min(base_tiny, key=corpus.entries_of) if base_tiny else "the smallest set"))
    w("- `python3 pyzipmerge.py A B out` (`bench/pyzipmerge.py`): kiv's job with zipfile. It "
      "reads each input's central directory (not the local headers), matches by kiv's rule "
      "with a dict, seeks to and re-reads the local header of every entry of A (for its "
      "metadata fields) and of each copy taken from B, copies the compressed bytes through a "
      "64 KiB buffer and writes the same layout as kiv (A's metadata fields and attributes, "
      "no data descriptors), hence the byte-identical outputs above.")
    w("- `zip A --copy --out out` (Info-ZIP): copies every entry of A to a new archive; no "
      "second input and no matching; keeps extra fields; writes a temporary file and renames "
      "it.\n")
    with open(args.results, "w") as f:
        f.write("\n".join(out) + "\n")


if __name__ == "__main__":
    main()
