#!/usr/bin/env python3
"""Compressed sizes, as a percentage of the original, of kelb's three tree
styles beside gzip, zstd and lz4 at the levels a user weighs, for files or
for every file of a folder (summed over the folder: the corpus's small/).
No timing: bench/compare.py --choose measures the speeds. Usage:

    bench/sizes.py [--kelb KELB] PATH...

PATH is a file or a folder; the default kelb is build/kelb.
"""
import argparse
import os
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

PEERS = {
    "gzip -1": ["gzip", "-1", "-c"],
    "gzip -6": ["gzip", "-6", "-c"],
    "zstd -1": ["zstd", "-1", "-q", "-c"],
    "zstd -3": ["zstd", "-3", "-q", "-c"],
    "lz4 -1": ["lz4", "-1", "-q", "-c"],
}


def kelb_size(kelb, path, style, out):
    # kelb takes names of at most 66 characters: it runs in the file's
    # folder on its last component.
    folder, name = os.path.split(os.path.abspath(path))
    out = min(out, os.path.relpath(out, folder), key=len)
    r = subprocess.run([kelb, "-a", name, "-o", out, f"-s{style}"], cwd=folder,
                       capture_output=True)
    if r.returncode != 0:
        sys.exit(f"kelb -a {path} failed: {r.stdout.decode(errors='replace').strip()}")
    return os.path.getsize(os.path.join(folder, out))


def peer_size(cmd, path):
    with open(path, "rb") as f:
        r = subprocess.run(cmd, stdin=f, capture_output=True, check=True)
    return len(r.stdout)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--kelb", default=os.path.join(ROOT, "build", "kelb"))
    ap.add_argument("paths", nargs="+")
    a = ap.parse_args()
    kelb = os.path.abspath(a.kelb)
    tools = ["kelb -s1", "kelb -s2", "kelb -s3"] + list(PEERS)
    print(f"{'input':12} {'files':>5} {'MB':>8} " + " ".join(f"{t:>9}" for t in tools))
    with tempfile.TemporaryDirectory(prefix="kelb-sizes-") as tmp:
        out = os.path.join(tmp, "out.kel")
        for path in a.paths:
            files = sorted(os.path.join(path, f) for f in os.listdir(path)
                           if os.path.isfile(os.path.join(path, f))) if os.path.isdir(path) else [path]
            total = sum(os.path.getsize(f) for f in files)
            sums = dict.fromkeys(tools, 0)
            for f in files:
                for s in (1, 2, 3):
                    sums[f"kelb -s{s}"] += kelb_size(kelb, f, s, out)
                for t, cmd in PEERS.items():
                    sums[t] += peer_size(cmd, f)
            name = os.path.basename(os.path.normpath(path))
            print(f"{name:12} {len(files):5} {total / 1e6:8.1f} " +
                  " ".join(f"{100.0 * sums[t] / total:8.2f}%" for t in tools))


if __name__ == "__main__":
    main()
