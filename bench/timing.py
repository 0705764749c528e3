"""Timing shared by the benchmarks."""

import time


def best_time(work, repeat, setup=None):
    """Best wall time of `work` over `repeat` runs; `setup`, when given, runs
    untimed before each run and its result is passed to `work`."""
    best = float("inf")
    for _ in range(repeat):
        argument = setup() if setup else None
        start = time.perf_counter()
        work(argument) if setup else work()
        best = min(best, time.perf_counter() - start)
    return best
