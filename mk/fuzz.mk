# The long fuzz run: the property test with many more inputs per callable.
#   make fuzz-long [FUZZ_EXAMPLES=300]
FUZZ_EXAMPLES ?= 300

.PHONY: fuzz-long
fuzz-long:
	KORVANE_FUZZ_EXAMPLES=$(FUZZ_EXAMPLES) $(PY) -m pytest tests/robustness/test_fuzz.py -q -s
