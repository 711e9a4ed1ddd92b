"""What the tests compare korvane against and the benchmarks time it against: the straightforward
Python, NumPy and torch formulations of its calls, one module per topic, with the small synthetic
inputs and probes that both build on.

The tests import it through pytest's `pythonpath`; the benchmarks through bench/timing.py, which puts
the repository root on sys.path.
"""
