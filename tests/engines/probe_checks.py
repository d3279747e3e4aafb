"""Checks of the CPU engine that need a process of their own: the vector
code OpenCV chooses at run time, its thread pool, and a prompt exit with the
module still loaded. Each runs tests/engines/engine_probe.cpp.

  probe_checks.py dispatch|threads|exit MODEL [EMULATOR...] PROBE

EMULATOR is how the build runs its programs (cmake/wine-run for Windows).
"""
import os
import subprocess
import sys

TIMEOUT = 60  # seconds for one run, Wine's start included


def run(command, model, threads, forwards, disable=None):
    env = dict(os.environ)
    env.pop("OPENCV_CPU_DISABLE", None)
    if disable:
        env["OPENCV_CPU_DISABLE"] = disable
    # The probe ends with its model open on purpose: no leak report for it
    # in a sanitizer build.
    env["ASAN_OPTIONS"] = (env.get("ASAN_OPTIONS", "") + ":detect_leaks=0").lstrip(":")
    done = subprocess.run(command + [model, str(threads), str(forwards)],
                          env=env, capture_output=True, text=True,
                          timeout=TIMEOUT)
    if done.returncode != 0:
        sys.exit("probe failed (%d): %s%s" % (done.returncode, done.stdout,
                                              done.stderr))
    lines = dict(line.split(": ", 1) for line in done.stdout.splitlines()
                 if ": " in line)
    code = lines["info"].rsplit("vector code: ", 1)[1].split()
    before, after = (int(n) for n in lines["threads"].split())
    scores = [float(s) for s in lines["scores"].split()]
    return code, before, after, scores


def pool_workers(threads):
    """The pool threads a forward at `threads` starts beside the caller's:
    OpenCV caps its pool at the CPUs the process may run on."""
    return max(0, min(threads, len(os.sched_getaffinity(0))) - 1)


def cpu_has(flag):
    with open("/proc/cpuinfo") as f:
        return any(flag in line.split() for line in f if line.startswith("flags"))


def check_dispatch(command, model):
    code, _, _, scores = run(command, model, 1, 2)
    print("dispatched code in use:", " ".join(code))
    if cpu_has("avx2") and "AVX2" not in code:
        sys.exit("this CPU has AVX2, and OpenCV does not use it: %s" % code)
    if cpu_has("sse4_1") and "SSE4.1" not in code:
        sys.exit("this CPU has SSE4.1, and OpenCV does not use it: %s" % code)
    # The same forward on narrower code, down to the baseline alone.
    for disable, gone in [("AVX512-SKX,AVX2", ["AVX512-SKX", "AVX2"]),
                          ("AVX512-SKX,AVX2,FP16,AVX,SSE4.2,SSE4.1", None)]:
        narrow, _, _, again = run(command, model, 1, 2, disable)
        print("OPENCV_CPU_DISABLE=%s: %s" % (disable, " ".join(narrow) or "-"))
        if gone is None:
            if narrow != ["none"]:
                sys.exit("with every dispatched feature off, still %s" % narrow)
        elif any(g in narrow for g in gone):
            sys.exit("OPENCV_CPU_DISABLE=%s left %s" % (disable, narrow))
        if len(again) != len(scores) or any(
                abs(a - b) > 1e-5 for a, b in zip(again, scores)):
            sys.exit("the answers differ: %s and %s" % (scores, again))


def check_threads(command, model):
    # The same forwards in two processes, with one thread and with three:
    # the second holds the pool's threads on top of whatever the first has.
    _, before, one_thread, one = run(command, model, 1, 3)
    print("threads 1: %d threads before the open, %d after the forwards"
          % (before, one_thread))
    _, before, three_threads, three = run(command, model, 3, 3)
    print("threads 3: %d threads before the open, %d after the forwards"
          % (before, three_threads))
    if three_threads - one_thread < pool_workers(3):
        sys.exit("three threads asked, and the forwards ran on %d more than "
                 "with one (%d expected on this machine)"
                 % (three_threads - one_thread, pool_workers(3)))
    if any(abs(a - b) > 1e-5 for a, b in zip(one, three)):
        sys.exit("the answers differ with the threads: %s and %s" % (one, three))


def check_exit(command, model):
    # Forwards on the pool's threads, the model left open, the module never
    # unloaded, and main returns: the process must end by itself, each time.
    for i in range(20):
        try:
            _, before, after, _ = run(command, model, 3, 20)
        except subprocess.TimeoutExpired:
            sys.exit("run %d did not end within %d s" % (i + 1, TIMEOUT))
        if after - before < pool_workers(3):
            sys.exit("run %d used no thread pool (%d threads before the "
                     "open, %d after)" % (i + 1, before, after))
    print("20 runs ended by themselves")


def main():
    mode, model, command = sys.argv[1], sys.argv[2], sys.argv[3:]
    {"dispatch": check_dispatch, "threads": check_threads,
     "exit": check_exit}[mode](command, model)


if __name__ == "__main__":
    main()
