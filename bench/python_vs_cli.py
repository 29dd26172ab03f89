"""The Python module against the kelb program on the same file: kelb -a and
kelb -e (each a process of its own) beside kelb.compress_file,
kelb.expand_file, kelb.compress and kelb.decompress timed inside one Python
process, interleaved round by round; medians and their ratios to the
program. The machine is shared: read the ratios, not the absolute times.

    python3 bench/python_vs_cli.py KELB_PROGRAM FILE [ROUNDS]

with the module importable (PYTHONPATH) and FILE about 100 MB (for example
the text of bench/make_corpus.sh with KELB_BENCH_MB=100).
"""

import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

import kelb


def timed(fn):
    t0 = time.perf_counter()
    fn()
    return time.perf_counter() - t0


def main():
    program, source = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 5
    work = tempfile.mkdtemp()
    try:
        os.chdir(work)
        shutil.copyfile(source, "in.dat")
        with open("in.dat", "rb") as f:
            data = f.read()
        # expand_file as kelb -e works (the file it replaces kept as in.bak,
        # the previous in.bak removed), and without a backup, which saves
        # removing a file of the input's size.
        times = {k: [] for k in ("kelb -a", "compress_file", "compress", "kelb -e", "expand_file", "no backup",
                                 "decompress")}
        for _ in range(rounds):
            times["kelb -a"].append(timed(lambda: subprocess.run([program, "-a", "in.dat"], check=True,
                                                                 stdout=subprocess.DEVNULL)))
            times["compress_file"].append(timed(lambda: kelb.compress_file("in.dat")))
            packed = None

            def pack():
                nonlocal packed
                packed = kelb.compress(data, "in.dat")

            times["compress"].append(timed(pack))
            times["kelb -e"].append(timed(lambda: subprocess.run([program, "-e", "in.kel"], check=True,
                                                                 stdout=subprocess.DEVNULL)))
            times["expand_file"].append(timed(lambda: kelb.expand_file("in.kel")))
            times["no backup"].append(timed(lambda: kelb.expand_file("in.kel", backup=False)))
            back = None

            def unpack():
                nonlocal back
                back = kelb.decompress(packed)

            times["decompress"].append(timed(unpack))
            assert back == data
        mb = len(data) / 1e6
        print(f"{mb:.0f} MB, {rounds} rounds, {os.cpu_count()} CPUs; median seconds, MB/s, ratio to the program")
        for k, v in times.items():
            base = statistics.median(times["kelb -a" if k in ("kelb -a", "compress_file", "compress") else "kelb -e"])
            m = statistics.median(v)
            print(f"  {k:14s} {m:7.3f} s {mb / m:8.0f} MB/s  {m / base:5.2f}")
    finally:
        shutil.rmtree(work)


if __name__ == "__main__":
    main()
