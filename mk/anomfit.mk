# korvane.anomfit shortcuts.
.PHONY: anomfit-test anomfit-bench anomfit-isa-check

anomfit-test:
	$(PY) -m pytest tests/anomfit -q

# Statistics and embedding benchmarks take a minute or two; the memory one (b4, N = 256 and 2000)
# much longer on a busy machine.
anomfit-bench:
	$(PY) bench/bench_anomfit_stats.py
	$(PY) bench/bench_anomfit_concat.py
	$(PY) bench/bench_anomfit_memory.py

# The AVX2 build of the statistics must define nothing outside its own namespaces: a shared inline
# function compiled with AVX could otherwise be picked for the baseline build as well.
anomfit-isa-check:
	@obj=$$(find build -name gaussian_tiles_avx2.cpp.o | head -1); \
	test -n "$$obj" || { echo "no AVX2 object (not x86-64, or not built)"; exit 0; }; \
	leaks=$$(nm -C --defined-only "$$obj" | grep -E ' [TWVu] ' | grep -v -e korvane_eigen_avx2 -e tiles_avx2 \
	  -e DW.ref.__gxx_personality_v0); \
	if [ -n "$$leaks" ]; then echo "$$leaks"; echo "AVX2 object defines shared symbols"; exit 1; fi; \
	echo "AVX2 object is self-contained"
