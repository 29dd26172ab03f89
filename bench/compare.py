#!/usr/bin/env python3
"""File-to-file speed of kelb against zstd -1, lz4 -1, gzip -1 and cp, and
against the floor of the job on the file system it writes to.

Builds kelb in Release (build-bench/ beside the sources) and the floor
benchmark (bench/write_floor.cpp), then for each file system, corpus file and
size runs every tool several times, interleaved round by round (each round
runs every tool once, in a rotated order), and prints the median MB/s (of
the original size), kelb/peer (kelb's speed over the peer's, so above 1 is
kelb ahead), the time over the floor's (x floor: the fastest way measured on
that file system to read the job's input from the page cache plus the
fastest way to put its output into a new file, both from
bench/write_floor.cpp in the same round), the peak memory and the
compressed size. Usage:

    bench/make_corpus.sh [DIR]              # once
    bench/compare.py [--one-core | --cpus LIST] [--runs N] [--base KELB]
                     [--work DIR]... [--sizes MB,...] [--small] [--no-floor]
                     [--choose] [DIR] [FILE...]

--one-core runs every tool under `taskset -c 0` and gives zstd -T1;
--cpus LIST (e.g. 3 or 3,4) pins every tool to those CPUs instead and
gives zstd one thread a CPU; otherwise the tools get every CPU (zstd -T0). --base names another kelb
binary (an older build) that runs as one more peer, so that a change is
measured against its parent in the same run. --work names a folder to work
in (repeat it for each file system: a tmpfs and an ext4 folder, say; the
default is the temporary folder). --sizes cuts each corpus file to its first
MB * 10^6 bytes for each size given (default: the whole file). --small adds
the loop over the 300 files of the corpus's small/ folder, one process a
file and a tool (there the floor is the statically linked floor program's
loop, each process reading a file and writing its bytes into a new file).
--choose adds what a user chooses between: kelb's tree styles 1 and 3
(`kelb` alone is the default, 2), zstd -3 and gzip -6, each also restored
from its own output. Machines are shared and
noisy: compare tools within one run, not across runs.
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def build():
    bdir = os.path.join(ROOT, "build-bench")
    subprocess.run(["cmake", "-S", ROOT, "-B", bdir, "-G", "Ninja",
                    "-DCMAKE_BUILD_TYPE=Release", "-DKELB_BUILD_TESTS=OFF"],
                   check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", bdir, "--target", "kelb"], check=True,
                   stdout=subprocess.DEVNULL)
    floor = os.path.join(bdir, "kelb_write_floor")
    src = os.path.join(ROOT, "bench", "write_floor.cpp")
    if not os.path.exists(floor) or os.path.getmtime(floor) < os.path.getmtime(src):
        # Static: its loop over small files is the floor of one process a
        # file, which a dynamic loader would raise.
        subprocess.run([os.environ.get("CXX", "c++"), "-O2", "-std=c++20", "-pthread", "-static",
                        src, "-o", floor], check=True)
    return os.path.join(bdir, "kelb"), floor


def timed(cmd, cwd, stdin=None, stdout=None):
    """Runs cmd; returns (seconds, peak RSS in MiB)."""
    fin = open(stdin, "rb") if stdin else subprocess.DEVNULL
    fout = open(stdout, "wb") if stdout else subprocess.DEVNULL
    # GNU time reports the peak of the tool itself; a forked child's own
    # rusage would also count the pages it shared with this script.
    rss = os.path.join(tempfile.gettempdir(), f"kelb-bench-rss-{os.getpid()}")
    t0 = time.perf_counter()
    p = subprocess.Popen(["/usr/bin/time", "-f", "%M", "-o", rss] + cmd,
                         cwd=cwd, stdin=fin, stdout=fout)
    _, status, _ = os.wait4(p.pid, 0)
    t1 = time.perf_counter()
    with open(rss) as f:
        peak_kib = int(f.read().split()[-1])
    os.remove(rss)
    if stdin:
        fin.close()
    if stdout:
        fout.close()
    if os.waitstatus_to_exitcode(status) != 0:
        raise RuntimeError(f"{' '.join(cmd)[:300]} failed with {status}")
    return t1 - t0, peak_kib / 1024.0


def fs_type(path):
    """The type of the file system that holds path, as stat names it."""
    r = subprocess.run(["stat", "-f", "-c", "%T", path], capture_output=True, text=True)
    t = r.stdout.strip() or "?"
    return "ext4" if t.startswith("ext2/ext3") else t


def floor_ms(floor, pre, threads, folder, out_bytes, in_file):
    """One round of the floor benchmark: (write ms, read ms)."""
    cmd = pre + [floor, "-q", "-r", "1", "-d", folder, "-s", str(out_bytes), "-t", threads]
    if in_file:
        cmd += ["-i", in_file]
    r = subprocess.run(cmd, capture_output=True, text=True, check=True)
    got = {}
    for line in r.stdout.splitlines():
        parts = line.split()
        if len(parts) >= 2 and parts[0].endswith("_floor_ms"):
            got[parts[0]] = float(parts[1]) / 1e3
    return got.get("write_floor_ms", 0.0), got.get("read_floor_ms", 0.0)


def interleaved(tools, runs):
    """Runs every tool once a round, rotated; returns each one's samples."""
    samples = {key: [] for key, _ in tools}
    for r in range(runs):
        for i in range(len(tools)):
            key, fn = tools[(i + r) % len(tools)]
            samples[key].append(fn())
    return samples


def print_header():
    print(f"{'fs':6} {'file':8} {'MB':>5} {'tool':10} {'op':2} {'MB/s':>8} {'kelb/peer':>9} "
          f"{'x floor':>7} {'peak MiB':>9} {'size %':>7}")


def print_rows(fs, name, mb, size, samples, floors, products):
    """samples: (tool, op) -> [(seconds, peak)]; floors: op -> [seconds]."""
    med = {k: statistics.median(s for s, _ in v) for k, v in samples.items()}
    for (tool, op), secs in med.items():
        peak = max(p for _, p in samples[(tool, op)])
        k = med.get(("kelb", op))
        rel = f"{secs / k:9.2f}" if k and tool != "kelb" else " " * 9
        fl = statistics.median(floors[op]) if floors.get(op) else None
        xf = f"{secs / fl:7.2f}" if fl else " " * 7
        product = products.get((tool, op))
        pct = f"{100.0 * os.path.getsize(product) / size:7.1f}" if product else " " * 7
        print(f"{fs:6} {name:8} {mb:5} {tool:10} {op:2} {size / secs / 1e6:8.0f} {rel} {xf} "
              f"{peak:9.1f} {pct}")
    for op in ("c", "d"):
        if floors.get(op):
            fl = statistics.median(floors[op])
            print(f"{fs:6} {name:8} {mb:5} {'floor':10} {op:2} {size / fl / 1e6:8.0f}")
    sys.stdout.flush()


def run_case(a, kelb, floor, pre, zt, threads, fs, work, name, src, limit):
    """One corpus file cut to limit bytes (None: whole), in the folder work."""
    # Its copies are named by the last component alone: a path given for a
    # corpus file must not make the copy's name the corpus file itself.
    name = os.path.basename(name)
    comp, dec = os.path.join(work, "c"), os.path.join(work, "d")
    os.makedirs(comp, exist_ok=True)
    os.makedirs(dec, exist_ok=True)
    orig = os.path.join(comp, name)
    with open(src, "rb") as fi, open(orig, "wb") as fo:
        if limit is None:
            shutil.copyfileobj(fi, fo, 1 << 20)
        else:
            fo.write(fi.read(limit))
    size = os.path.getsize(orig)
    subprocess.run(["cat", orig], stdout=subprocess.DEVNULL)  # page cache
    kel = os.path.join(comp, name + ".kel")

    def kelb_e():
        out = os.path.join(dec, name)
        if os.path.exists(out):
            os.remove(out)
        return timed(pre + [kelb, "-e", kel], dec)

    def kelb_a():
        # The peers write to a file that is emptied before the clock
        # starts; kelb gets a fresh output too.
        if os.path.exists(kel):
            os.remove(kel)
        return timed(pre + [kelb, "-a", name, "-o", name + ".kel"], comp)

    # kelb's own output first: the decoders and the floor need it.
    kelb_a()
    tools = [
        (("kelb", "c"), kelb_a),
        (("kelb", "d"), kelb_e),
        (("zstd -1", "c"), lambda: timed(pre + ["zstd", "-1", zt, "-q", "-f", "-c", orig], comp, stdout=orig + ".zst")),
        (("lz4 -1", "c"), lambda: timed(pre + ["lz4", "-1", "-q", "-f", "-c", orig], comp, stdout=orig + ".lz4")),
        (("gzip -1", "c"), lambda: timed(pre + ["gzip", "-1", "-c", orig], comp, stdout=orig + ".gz")),
        (("cp", "c"), lambda: timed(pre + ["cp", orig, os.path.join(dec, "copy")], comp)),
    ]
    products = {("kelb", "c"): kel, ("zstd -1", "c"): orig + ".zst",
                ("lz4 -1", "c"): orig + ".lz4", ("gzip -1", "c"): orig + ".gz"}
    if a.base:
        base = os.path.abspath(a.base)

        def base_a():
            out = os.path.join(comp, name + ".base.kel")
            if os.path.exists(out):
                os.remove(out)
            return timed(pre + [base, "-a", name, "-o", name + ".base.kel"], comp)

        def base_e():
            # The base restores the same file that kelb wrote, into a
            # folder of its own.
            bdir = os.path.join(work, "b")
            shutil.rmtree(bdir, ignore_errors=True)
            os.makedirs(bdir)
            return timed(pre + [base, "-e", kel], bdir)

        tools[2:2] = [(("kelb base", "c"), base_a), (("kelb base", "d"), base_e)]
        products[("kelb base", "c")] = os.path.join(comp, name + ".base.kel")
    if a.choose:
        # The choices a user weighs: kelb's other tree styles and the
        # peers' default levels, each restored from its own output.
        def kelb_style(n):
            out = f"{name}.s{n}.kel"

            def comp_fn():
                if os.path.exists(os.path.join(comp, out)):
                    os.remove(os.path.join(comp, out))
                return timed(pre + [kelb, "-a", name, "-o", out, f"-s{n}"], comp)

            def dec_fn():
                sdir = os.path.join(work, f"s{n}")
                shutil.rmtree(sdir, ignore_errors=True)
                os.makedirs(sdir)
                return timed(pre + [kelb, "-e", os.path.join(comp, out)], sdir)
            return comp_fn, dec_fn

        for n in (1, 3):
            comp_fn, dec_fn = kelb_style(n)
            comp_fn()
            tools += [((f"kelb -s{n}", "c"), comp_fn), ((f"kelb -s{n}", "d"), dec_fn)]
            products[(f"kelb -s{n}", "c")] = os.path.join(comp, f"{name}.s{n}.kel")
        tools += [
            (("zstd -3", "c"), lambda: timed(pre + ["zstd", "-3", zt, "-q", "-f", "-c", orig], comp, stdout=orig + ".3.zst")),
            (("gzip -6", "c"), lambda: timed(pre + ["gzip", "-6", "-c", orig], comp, stdout=orig + ".6.gz")),
        ]
        products[("zstd -3", "c")] = orig + ".3.zst"
        products[("gzip -6", "c")] = orig + ".6.gz"
    if shutil.which("pigz"):
        p = str(len(a.cpus.split(",")) if a.cpus else (1 if a.one_core else os.cpu_count()))
        tools.append((("pigz -H", "c"), lambda: timed(pre + ["pigz", "-H", "-p", p, "-c", orig], comp, stdout=orig + ".pz")))
        products[("pigz -H", "c")] = orig + ".pz"
    # The decoders run on the files their encoders wrote before: for each
    # peer, its decoder, the suffix of what it wrote and a name to restore to.
    decoders = {
        "zstd -1": (["zstd", "-d", "-q", "-c"], ".zst", "z"),
        "lz4 -1": (["lz4", "-d", "-q", "-c"], ".lz4", "l"),
        "gzip -1": (["gzip", "-d", "-c"], ".gz", "g"),
        "zstd -3": (["zstd", "-d", "-q", "-c"], ".3.zst", "z3"),
        "gzip -6": (["gzip", "-d", "-c"], ".6.gz", "g6"),
    }
    for (tool, op), fn in list(tools):
        if op == "c" and tool in decoders:
            fn()
            cmd, suffix, out = decoders[tool]
            tools.append(((tool, "d"), lambda cmd=cmd, suffix=suffix, out=out: timed(
                pre + cmd + [orig + suffix], comp, stdout=os.path.join(dec, out))))

    floors = {"c": [], "d": []}
    if not a.no_floor:
        def floor_round():
            # -a reads the original and writes kelb's output; -e the reverse.
            w, r = floor_ms(floor, pre, threads, dec, os.path.getsize(kel), orig)
            floors["c"].append(w + r)
            w, r = floor_ms(floor, pre, threads, dec, size, kel)
            floors["d"].append(w + r)
            return (0.0, 0.0)

        tools.append((("floor", "-"), floor_round))
    samples = interleaved(tools, a.runs)
    samples.pop(("floor", "-"), None)
    restored = os.path.join(dec, name)
    if subprocess.run(["cmp", "-s", orig, restored]).returncode != 0:
        print(f"{name}: kelb -e did not restore the input", file=sys.stderr)
        sys.exit(1)
    mb = f"{size / 1e6:.0f}" if size >= 1e6 else f"{size / 1e6:.2f}"
    print_rows(fs, name, mb, size, samples, floors, products)
    shutil.rmtree(comp)
    shutil.rmtree(dec)


def run_small(a, kelb, floor, pre, fs, work, small):
    """The loop over the small files, one process a file and tool."""
    files = sorted(f for f in os.listdir(small) if os.path.isfile(os.path.join(small, f)))
    src = os.path.join(work, "s")
    shutil.rmtree(src, ignore_errors=True)
    os.makedirs(src)
    total = 0
    for f in files:
        shutil.copyfile(os.path.join(small, f), os.path.join(src, f))
        total += os.path.getsize(os.path.join(src, f))
    subprocess.run(["cat"] + [os.path.join(src, f) for f in files], stdout=subprocess.DEVNULL)
    wrap = " ".join(pre)
    listing = " ".join(files)

    def loop(body, folder, where=None):
        # One shell runs the loop, in where (default: folder); the tool
        # writes into a folder of its own, emptied first. Each tool pays the
        # same for starting its processes. Names stay relative: kelb takes
        # names of at most 66 characters, and stores the name it was given.
        script = f"set -e; for f in {listing}; do {wrap} {body}; done"
        dest = os.path.join(work, folder)
        cwd = os.path.join(work, where or folder)

        def run():
            shutil.rmtree(dest, ignore_errors=True)
            os.makedirs(dest)
            return timed(["sh", "-c", script], cwd)
        return run

    k = f'"{kelb}"'
    tools = [
        (("kelb", "c"), loop(f'{k} -a "$f" -o "../ck/$f.kel" > /dev/null', "ck", "s")),
        (("zstd -1", "c"), loop('zstd -1 -q -f "$f" -o "../cz/$f.zst"', "cz", "s")),
        (("lz4 -1", "c"), loop('lz4 -1 -q -f "$f" "../cl/$f.lz4"', "cl", "s")),
        (("floor", "c"), loop(f'"{floor}" --copy "$f" "../cc/$f"', "cc", "s")),
    ]
    # The compressed files once, kept for the decoders.
    keep = os.path.join(work, "k")
    shutil.rmtree(keep, ignore_errors=True)
    os.makedirs(keep)
    for (tool, op), fn in tools[:3]:
        fn()
        folder = {"kelb": "ck", "zstd -1": "cz", "lz4 -1": "cl"}[tool]
        for f in os.listdir(os.path.join(work, folder)):
            shutil.copyfile(os.path.join(work, folder, f), os.path.join(keep, f))
    tools += [
        (("kelb", "d"), loop(f'{k} -e "../k/$f.kel" > /dev/null', "dk")),
        (("zstd -1", "d"), loop('zstd -d -q -f "../k/$f.zst" -o "$f"', "dz")),
        (("lz4 -1", "d"), loop('lz4 -d -q -f "../k/$f.lz4" "$f"', "dl")),
        (("floor", "d"), loop(f'"{floor}" --copy "../s/$f" "$f"', "dc")),
    ]
    if a.base:
        # The base restores the files kelb wrote.
        b = f'"{os.path.abspath(a.base)}"'
        tools += [
            (("kelb base", "c"), loop(f'{b} -a "$f" -o "../cb/$f.kel" > /dev/null', "cb", "s")),
            (("kelb base", "d"), loop(f'{b} -e "../k/$f.kel" > /dev/null', "db")),
        ]
    samples = interleaved(tools, a.runs)
    for f in files:
        if subprocess.run(["cmp", "-s", os.path.join(src, f), os.path.join(work, "dk", f)]).returncode != 0:
            print(f"small/{f}: kelb -e did not restore it", file=sys.stderr)
            sys.exit(1)
    # The floor program's loop over the same files, reading each and
    # writing a new file of its bytes, is the floor of one process a file.
    floors = {"c": [s for s, _ in samples.pop(("floor", "c"))],
              "d": [s for s, _ in samples.pop(("floor", "d"))]}
    comp_bytes = {tool: sum(os.path.getsize(os.path.join(keep, f + ext)) for f in files)
                  for tool, ext in (("kelb", ".kel"), ("zstd -1", ".zst"), ("lz4 -1", ".lz4"))}
    if a.base:
        comp_bytes["kelb base"] = sum(os.path.getsize(os.path.join(work, "cb", f + ".kel")) for f in files)
    med = {key: statistics.median(s for s, _ in v) for key, v in samples.items()}
    for (tool, op), secs in med.items():
        peak = max(p for _, p in samples[(tool, op)])
        kk = med.get(("kelb", op))
        rel = f"{secs / kk:9.2f}" if kk and tool != "kelb" else " " * 9
        fl = statistics.median(floors[op])
        pct = f"{100.0 * comp_bytes[tool] / total:7.1f}" if op == "c" else " " * 7
        print(f"{fs:6} {'small':8} {len(files):5} {tool:10} {op:2} {total / secs / 1e6:8.1f} {rel} "
              f"{secs / fl:7.2f} {peak:9.1f} {pct}")
    for op in ("c", "d"):
        fl = statistics.median(floors[op])
        print(f"{fs:6} {'small':8} {len(files):5} {'floor':10} {op:2} {total / fl / 1e6:8.1f}")
    sys.stdout.flush()
    for d in ("s", "k", "ck", "cz", "cl", "cc", "dk", "dz", "dl", "dc", "cb", "db"):
        shutil.rmtree(os.path.join(work, d), ignore_errors=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--one-core", action="store_true")
    ap.add_argument("--cpus", help="CPU list for taskset, e.g. 3 or 3,4")
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("corpus", nargs="?", default=os.path.join(
        os.environ.get("TMPDIR", "/tmp"), "kelb-corpus"))
    ap.add_argument("--base", help="another kelb binary to run as a peer")
    ap.add_argument("--work", action="append", help="a folder to work in (repeatable)")
    ap.add_argument("--sizes", help="sizes in MB (10^6 bytes) to cut each file to, e.g. 1,10,100,200")
    ap.add_argument("--small", action="store_true", help="the loop over the corpus's small files")
    ap.add_argument("--no-floor", action="store_true", help="leave the floor benchmark out")
    ap.add_argument("--choose", action="store_true",
                    help="also kelb -s1 and -s3, zstd -3 and gzip -6, each restored from its own output")
    ap.add_argument("files", nargs="*")
    a = ap.parse_args()

    kelb, floor = build()
    cpus = a.cpus or ("0" if a.one_core else None)
    pre = ["taskset", "-c", cpus] if cpus else []
    zt = f"-T{len(cpus.split(','))}" if cpus else "-T0"
    threads = ",".join(sorted({"1", str(len(cpus.split(",")))})) if cpus else \
        ",".join(str(t) for t in sorted({1, 4, 8, os.cpu_count() or 1}) if t <= (os.cpu_count() or 1))
    names = a.files or [f for f in ("text", "binary", "tar", "random", "skewed", "uniform")
                        if os.path.exists(os.path.join(a.corpus, f))]
    sizes = [None] if not a.sizes else [int(float(s) * 1e6) for s in a.sizes.split(",")]
    folders = a.work or [tempfile.gettempdir()]
    print_header()
    for folder in folders:
        work = tempfile.mkdtemp(prefix="kelb-bench-", dir=folder)
        fs = fs_type(work)
        try:
            for name in names:
                src = os.path.join(a.corpus, name)
                for limit in sizes:
                    if limit is not None and limit > os.path.getsize(src):
                        continue
                    run_case(a, kelb, floor, pre, zt, threads, fs, work, name, src, limit)
            small = os.path.join(a.corpus, "small")
            if a.small and os.path.isdir(small):
                run_small(a, kelb, floor, pre, fs, work, small)
        finally:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
