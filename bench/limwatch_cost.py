#!/usr/bin/python3
"""What limwatch costs a watched program: its whole run under limwatch against
the bare command, the two interleaved in random order, medians compared.

  limwatch_cost.py LIMWATCH [REPETITIONS]

Two commands: Debian's python3 importing numpy, and a dynamic C program that
dlopens 100 small libraries (built here with cc into a folder removed at the
end). Exit status 1 when a ratio is over its limit (1.05 and 1.1)."""

import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

ENV = {"PATH": "/usr/bin:/bin", "LANG": "C.UTF-8", "HOME": "/"}

LOADER = r"""
#include <dlfcn.h>
#include <stdio.h>
int main(int argc, char** argv) {
    char path[4096];
    int sum = 0;
    for (int i = 0; i < 100; ++i) {
        snprintf(path, sizeof path, "%s/lib%d.so", argv[1], i);
        void* h = dlopen(path, RTLD_NOW);
        int (*f)(void) = h ? (int (*)(void))dlsym(h, "value") : 0;
        if (!f) return 1;
        sum += f();
    }
    return sum == 4950 ? 0 : 2;
}
"""


def build_loader(folder):
    for i in range(100):
        source = os.path.join(folder, f"lib{i}.c")
        with open(source, "w") as f:
            f.write(f"int value(void) {{ return {i}; }}\n")
        subprocess.run(["cc", "-O2", "-fPIC", "-shared", source, "-o", os.path.join(folder, f"lib{i}.so")],
                       check=True)
    with open(os.path.join(folder, "loader.c"), "w") as f:
        f.write(LOADER)
    subprocess.run(["cc", "-O2", os.path.join(folder, "loader.c"), "-o", os.path.join(folder, "loader")],
                   check=True)
    return [os.path.join(folder, "loader"), folder]


def seconds(argv, tmpdir):
    env = dict(ENV, TMPDIR=tmpdir)
    start = time.perf_counter_ns()
    done = subprocess.run(argv, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    elapsed = time.perf_counter_ns() - start
    if done.returncode != 0:
        sys.exit(f"{argv} ended with status {done.returncode}")
    return elapsed / 1e9


def compare(name, command, limwatch, repetitions, limit, tmpdir):
    watched = [limwatch, "--output=/dev/null", "--"] + command
    for _ in range(3):  # the page cache and the loader's cache warm
        seconds(command, tmpdir)
        seconds(watched, tmpdir)
    times = {"bare": [], "watched": []}
    for _ in range(repetitions):
        pair = [("bare", command), ("watched", watched)]
        random.shuffle(pair)
        for kind, argv in pair:
            times[kind].append(seconds(argv, tmpdir))
    bare = statistics.median(times["bare"])
    under = statistics.median(times["watched"])
    ratio = under / bare
    print(f"{name}: bare {bare * 1e3:.2f} ms, under limwatch {under * 1e3:.2f} ms, "
          f"ratio {ratio:.3f} (limit {limit})")
    return ratio <= limit


def compare_hooks(command, preload, repetitions, tmpdir):
    hooked = ["/usr/bin/env", "LD_PRELOAD=" + preload] + command
    plain = ["/usr/bin/env"] + command
    times = {"plain": [], "hooked": []}
    for _ in range(repetitions):
        pair = [("plain", plain), ("hooked", hooked)]
        random.shuffle(pair)
        for kind, argv in pair:
            times[kind].append(seconds(argv, tmpdir))
    plain_median = statistics.median(times["plain"])
    hooked_median = statistics.median(times["hooked"])
    print(f"100 dlopens, the hooks alone: {plain_median * 1e3:.2f} ms, with the preload "
          f"{hooked_median * 1e3:.2f} ms, ratio {hooked_median / plain_median:.3f}")


def main():
    if len(sys.argv) not in (2, 3):
        sys.exit(__doc__)
    limwatch = os.path.abspath(sys.argv[1])
    repetitions = int(sys.argv[2]) if len(sys.argv) == 3 else 31
    folder = tempfile.mkdtemp(prefix="limwatch-cost-")
    try:
        within = compare("python3 -c 'import numpy'", ["/usr/bin/python3", "-c", "import numpy"], limwatch,
                         repetitions, 1.05, folder)
        loader = build_loader(folder)
        within = compare("100 dlopens", loader, limwatch, repetitions, 1.1, folder) and within
        # The hooks alone: the same program with the library preloaded but no
        # limwatch to report to, which leaves out limwatch's own process.
        preload = os.path.join(os.path.dirname(limwatch), "watch", "preload", "$LIB", "liblimwatch.so")
        compare_hooks(loader, preload, repetitions, folder)
    finally:
        shutil.rmtree(folder)
    sys.exit(0 if within else 1)


if __name__ == "__main__":
    main()
