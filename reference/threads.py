"""How much of the GIL a call leaves to other Python threads."""

import threading
import time


def share_of_free_running(fn):
    """How far a spinning Python thread gets while fn runs, against how far it gets in the same time
    with the main thread asleep: near 0 when fn holds the GIL throughout."""
    stop, ticks = threading.Event(), [0]

    def spin():
        while not stop.is_set():
            ticks[0] += 1

    t = threading.Thread(target=spin)
    t.start()
    try:
        time.sleep(0.02)
        before, start = ticks[0], time.perf_counter()
        fn()
        elapsed = time.perf_counter() - start
        during = ticks[0] - before
        before = ticks[0]
        time.sleep(elapsed)
        free = ticks[0] - before
    finally:
        stop.set()
        t.join()
    return during / max(free, 1)
