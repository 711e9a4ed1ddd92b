# korvane.anomfit shortcuts.
.PHONY: anomfit-test anomfit-bench

anomfit-test:
	$(PY) -m pytest tests/anomfit -q

# Statistics and embedding benchmarks take a minute or two; the memory one (b4, N = 256 and 2000)
# much longer on a busy machine.
anomfit-bench:
	$(PY) bench/bench_anomfit_stats.py
	$(PY) bench/bench_anomfit_concat.py
	$(PY) bench/bench_anomfit_memory.py
