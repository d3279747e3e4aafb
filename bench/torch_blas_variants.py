"""LibTorch's forward on each BLAS that Debian 12 offers, without switching
the machine's alternatives: each build runs in a process of its own with
its folder first on LD_LIBRARY_PATH.

  /usr/bin/python3 bench/torch_blas_variants.py [--threads 1,3] [--rounds 2]

Needs libopenblas0-pthread, -openmp and -serial installed side by side
(a build that is missing is left out). Networks: torchvision's resnet18 and
mobilenet_v2 at 224 x 224 and lraspp_mobilenet_v3_large at 512 x 512,
random weights, traced. Prints, per build and threads value, the fastest
forward and the CPU time per wall time over the timed forwards (above the
threads value: the BLAS runs threads of its own on top of LibTorch's).
"pthread, told" is the pthread build with openblas_set_num_threads set to
LibTorch's count, as the engine does."""
import argparse
import ctypes
import json
import os
import subprocess
import sys
import time

LIB = "/usr/lib/x86_64-linux-gnu"
BUILDS = [("reference", "blas", "lapack", False), ("pthread", "openblas-pthread", None, False),
          ("pthread, told", "openblas-pthread", None, True),
          ("openmp", "openblas-openmp", None, False), ("serial", "openblas-serial", None, False)]
NETS = ["resnet18", "mobilenet_v2", "lraspp"]


def child(threads, tell):
    import torch
    import torchvision
    torch.manual_seed(0)
    blas = ctypes.CDLL("libblas.so.3")
    out = {}
    for name in NETS:
        if name == "lraspp":
            net = torchvision.models.segmentation.lraspp_mobilenet_v3_large(
                weights=None, weights_backbone=None)
            size, runs = 512, 6
        else:
            net = getattr(torchvision.models, name)(weights=None)
            size, runs = 224, 12
        x = torch.rand(1, 3, size, size)
        with torch.no_grad():
            traced = torch.jit.trace(net.eval(), x, strict=False)
        for t in threads:
            torch.set_num_threads(t)
            if tell:
                blas.openblas_set_num_threads(t)
            with torch.inference_mode():
                for _ in range(3):
                    traced(x)
                times = []
                before = os.times()
                for _ in range(runs):
                    start = time.perf_counter()
                    traced(x)
                    times.append(time.perf_counter() - start)
                after = os.times()
            cpu = (after.user - before.user + after.system - before.system) / sum(times)
            out["%s@%d" % (name, t)] = [min(times) * 1e3, cpu]
    print(json.dumps(out))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--threads", default="1,3")
    parser.add_argument("--rounds", type=int, default=2)
    parser.add_argument("--child", action="store_true")
    parser.add_argument("--tell", action="store_true")
    args = parser.parse_args()
    threads = [int(t) for t in args.threads.split(",")]
    if args.child:
        return child(threads, args.tell)
    best = {}
    for _ in range(args.rounds):
        for label, folder, lapack, tell in BUILDS:
            if not os.path.isdir(os.path.join(LIB, folder)):
                continue
            env = dict(os.environ, LD_LIBRARY_PATH="%s/%s:%s/%s" % (
                LIB, folder, LIB, lapack or folder))
            command = [sys.executable, __file__, "--child", "--threads", args.threads]
            result = subprocess.run(command + (["--tell"] if tell else []), env=env,
                                    check=True, capture_output=True, text=True)
            for key, (ms, cpu) in json.loads(result.stdout.splitlines()[-1]).items():
                old = best.get((label, key))
                if old is None or ms < old[0]:
                    best[(label, key)] = (ms, cpu)
    print("| BLAS | " + " | ".join("%s, %d" % (n, t) for n in NETS for t in threads) + " |")
    print("|---|" + "---|" * (len(NETS) * len(threads)))
    for label, folder, _, _ in BUILDS:
        cells = []
        for n in NETS:
            for t in threads:
                v = best.get((label, "%s@%d" % (n, t)))
                cells.append("-" if v is None else "%.1f ms (%.1f CPUs)" % v)
        if any(c != "-" for c in cells):
            print("| %s | %s |" % (label, " | ".join(cells)))


if __name__ == "__main__":
    main()
