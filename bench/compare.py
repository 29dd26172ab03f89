#!/usr/bin/env python3
"""File-to-file speed of kelb against gzip -1, zstd -1, lz4 -1 and cp.

Builds kelb in Release (build-bench/ beside the sources), then for each corpus
file runs every tool several times in one run, and prints the median MB/s
(of the original size), the ratio kelb/peer, the peak memory and the
compressed size. Usage:

    bench/make_corpus.sh [DIR]              # once
    bench/compare.py [--one-core | --cpus LIST] [--runs N] [--base KELB] [DIR] [FILE...]

--one-core runs every tool under `taskset -c 0` and gives zstd -T1;
--cpus LIST (e.g. 3 or 3,4) pins every tool to those CPUs instead and
gives zstd one thread a CPU; otherwise the tools get every CPU (zstd -T0). --base names another kelb
binary (an older build) that runs as one more peer, so that a change is
measured against its parent in the same run. Machines are shared and noisy:
compare tools within one run, not across runs.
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
    return os.path.join(bdir, "kelb")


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
        raise RuntimeError(f"{' '.join(cmd)} failed with {status}")
    return t1 - t0, peak_kib / 1024.0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--one-core", action="store_true")
    ap.add_argument("--cpus", help="CPU list for taskset, e.g. 3 or 3,4")
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("corpus", nargs="?", default=os.path.join(
        os.environ.get("TMPDIR", "/tmp"), "kelb-corpus"))
    ap.add_argument("--base", help="another kelb binary to run as a peer")
    ap.add_argument("files", nargs="*")
    a = ap.parse_args()

    kelb = build()
    cpus = a.cpus or ("0" if a.one_core else None)
    pre = ["taskset", "-c", cpus] if cpus else []
    zt = f"-T{len(cpus.split(','))}" if cpus else "-T0"
    names = a.files or [f for f in ("text", "binary", "tar", "random", "skewed", "uniform")
                        if os.path.exists(os.path.join(a.corpus, f))]
    work = tempfile.mkdtemp(prefix="kelb-bench-")
    try:
        print(f"{'file':8} {'tool':10} {'op':2} {'MB/s':>8} {'kelb/peer':>9} {'peak MiB':>9} {'size %':>7}")
        for name in names:
            src = os.path.join(a.corpus, name)
            size = os.path.getsize(src)
            comp, dec = os.path.join(work, "c"), os.path.join(work, "d")
            os.makedirs(comp, exist_ok=True)
            os.makedirs(dec, exist_ok=True)
            orig = os.path.join(comp, name)
            shutil.copyfile(src, orig)
            subprocess.run(["cat", orig], stdout=subprocess.DEVNULL)  # page cache

            def kelb_e():
                out = os.path.join(dec, name)
                if os.path.exists(out):
                    os.remove(out)
                return timed(pre + [kelb, "-e", os.path.join(comp, name + ".kel")], dec)

            def kelb_a():
                # The peers write to a file that is emptied before the clock
                # starts; kelb gets a fresh output too.
                out = os.path.join(comp, name + ".kel")
                if os.path.exists(out):
                    os.remove(out)
                return timed(pre + [kelb, "-a", name, "-o", name + ".kel"], comp)

            tools = [
                ("kelb", "c", kelb_a, name + ".kel"),
                ("kelb", "d", kelb_e, None),
                ("zstd -1", "c", lambda: timed(pre + ["zstd", "-1", zt, "-q", "-f", "-c", orig], comp, stdout=orig + ".zst"), name + ".zst"),
                ("zstd -1", "d", lambda: timed(pre + ["zstd", "-d", "-q", "-c", orig + ".zst"], comp, stdout=os.path.join(dec, "z")), None),
                ("lz4 -1", "c", lambda: timed(pre + ["lz4", "-1", "-q", "-f", "-c", orig], comp, stdout=orig + ".lz4"), name + ".lz4"),
                ("lz4 -1", "d", lambda: timed(pre + ["lz4", "-d", "-q", "-c", orig + ".lz4"], comp, stdout=os.path.join(dec, "l")), None),
                ("gzip -1", "c", lambda: timed(pre + ["gzip", "-1", "-c", orig], comp, stdout=orig + ".gz"), name + ".gz"),
                ("gzip -1", "d", lambda: timed(pre + ["gzip", "-d", "-c", orig + ".gz"], comp, stdout=os.path.join(dec, "g")), None),
                ("cp", "c", lambda: timed(pre + ["cp", orig, os.path.join(dec, "copy")], comp), None),
            ]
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
                    return timed(pre + [base, "-e", os.path.join(comp, name + ".kel")], bdir)

                tools[2:2] = [("kelb base", "c", base_a, name + ".base.kel"),
                              ("kelb base", "d", base_e, None)]
            if shutil.which("pigz"):
                p = str(len(cpus.split(",")) if cpus else os.cpu_count())
                tools.append(("pigz -H", "c", lambda: timed(pre + ["pigz", "-H", "-p", p, "-c", orig], comp, stdout=orig + ".pz"), name + ".pz"))
            results = {}
            for tool, op, fn, product in tools:
                runs = [fn() for _ in range(a.runs)]
                secs = statistics.median(r[0] for r in runs)
                peak = max(r[1] for r in runs)
                pct = (100.0 * os.path.getsize(os.path.join(comp, product)) / size) if product else None
                results[(tool, op)] = (size / secs / 1e6, peak, pct)
            restored = os.path.join(dec, name)
            if subprocess.run(["cmp", "-s", orig, restored]).returncode != 0:
                print(f"{name}: kelb -e did not restore the input", file=sys.stderr)
                sys.exit(1)
            for (tool, op), (mbs, peak, pct) in results.items():
                k = results[("kelb", op)][0] if ("kelb", op) in results else None
                rel = f"{k / mbs:9.2f}" if k and tool != "kelb" else " " * 9
                pcts = f"{pct:7.1f}" if pct is not None else " " * 7
                print(f"{name:8} {tool:10} {op:2} {mbs:8.0f} {rel} {peak:9.1f} {pcts}")
            for f in os.listdir(comp):
                os.remove(os.path.join(comp, f))
            shutil.rmtree(dec)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
