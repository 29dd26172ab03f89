#!/usr/bin/env python3
"""Reduces a fuzz target's corpus to a small set that keeps its coverage.

    python3 fuzz/reduce_corpus.py <target-binary> <corpus-dir> [more input dirs...]

First libFuzzer's merge keeps, smallest first, every input of the committed
corpus and the extra folders (a long run's findings) that adds a coverage
feature. Then each survivor's own features are read one input at a time, and
a greedy set cover keeps the fewest that still hold all of them: each round
takes the input adding the most features not yet held, the smaller on a tie.
The hand-written seeds (seed_*) always stay. The corpus folder is rewritten
with the result; the inputs keep libFuzzer's content-hash names.
"""
import hashlib
import os
import shutil
import subprocess
import sys
import tempfile


def run_merge(target, control, out_dir, in_dirs):
    # A control file left from an earlier merge would be taken as one to
    # resume.
    if os.path.exists(control):
        os.remove(control)
    cmd = [target, "-merge=1", "-merge_control_file=" + control, "-rss_limit_mb=2048",
           "-timeout=60", out_dir] + in_dirs
    subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)


def features_of(target, path, work):
    """All coverage features of one input: a merge of it alone lists them all."""
    alone = os.path.join(work, "alone")
    out = os.path.join(work, "out")
    for d in (alone, out):
        shutil.rmtree(d, ignore_errors=True)
        os.makedirs(d)
    shutil.copy(path, alone)
    control = os.path.join(work, "control")
    run_merge(target, control, out, [alone])
    feats = set()
    with open(control) as f:
        for line in f:
            if line.startswith("FT ") or line.startswith("COV "):
                kind = line[0]
                feats.update((kind, int(x)) for x in line.split()[2:])
    return feats


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    target = os.path.abspath(sys.argv[1])
    corpus = os.path.abspath(sys.argv[2])
    extra = [os.path.abspath(d) for d in sys.argv[3:]]
    work = tempfile.mkdtemp()
    try:
        merged = os.path.join(work, "merged")
        os.makedirs(merged)
        run_merge(target, os.path.join(work, "merge_control"), merged, [corpus] + extra)
        seeds = {n: os.path.join(corpus, n) for n in os.listdir(corpus) if n.startswith("seed_")}
        candidates = {n: os.path.join(merged, n) for n in os.listdir(merged)}
        seed_digests = set()
        for path in seeds.values():
            with open(path, "rb") as f:
                seed_digests.add(hashlib.sha1(f.read()).hexdigest())
        # A merged input that is a seed's content is the seed itself.
        candidates = {n: p for n, p in candidates.items() if n not in seed_digests}

        feats = {n: features_of(target, p, work) for n, p in {**seeds, **candidates}.items()}
        held = set()
        for n in seeds:
            held |= feats[n]
        keep = []
        left = dict(candidates)
        while left:
            best = max(left, key=lambda n: (len(feats[n] - held), -os.path.getsize(left[n]), n))
            gain = feats[best] - held
            if not gain:
                break
            held |= gain
            keep.append(best)
            del left[best]

        before = len(os.listdir(corpus))
        staged = os.path.join(work, "staged")
        os.makedirs(staged)
        for n, p in seeds.items():
            shutil.copy(p, os.path.join(staged, n))
        for n in keep:
            shutil.copy(candidates[n], os.path.join(staged, n))
        shutil.rmtree(corpus)
        shutil.copytree(staged, corpus)
        print(f"{os.path.basename(target)}: {before} inputs before, {len(seeds)} seeds and "
              f"{len(keep)} others kept of {len(candidates)} merged, {len(held)} features")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
