# Developer shortcuts; the README's two commands are scripts/run-demo and scripts/run-tests.
PY := .venv/bin/python

.PHONY: setup test demo bench
setup:
	bash scripts/setup.sh
test:
	bash scripts/run-tests
demo:
	bash scripts/run-demo
bench: setup
	for b in bench/bench_*.py; do echo "== $$b"; $(PY) $$b || exit 1; done

# Further targets (fuzzing, sanitizers, long property runs) live in mk/*.mk.
-include mk/*.mk
