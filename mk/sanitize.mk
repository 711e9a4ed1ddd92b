# The suite under AddressSanitizer + UndefinedBehaviorSanitizer.
#   make sanitize [SAN_TESTS=...]   sanitizer build (build/san, installed to build/san-site), then the
#                                   tests against it
# The compiler that builds the sanitizer modules (CMake's default here); its runtimes are preloaded.
SAN_CC ?= gcc
# GCC's "undefined" leaves out float-to-integer overflow (NaN or huge values cast to int): added.
SAN_CHECKS ?= address,undefined,float-cast-overflow
SAN_BUILD := build/san
SAN_SITE := build/san-site
# torch's CPU kernels and the sanitizer runtime get along here, so the whole suite runs; narrow
# SAN_TESTS (e.g. "tests/image tests/lsd tests/pointscan") where they do not.
SAN_TESTS ?= tests
# The ASan runtime of the compiler that built the modules must come first in the process, with that
# compiler's libstdc++ right after it: the interpreter links no C++ runtime, and ASan's __cxa_throw
# hook finds nothing to forward to when libstdc++ arrives later (the first C++ exception aborts).
# Python's own allocator is bypassed so that ASan sees every object; the interpreter's leaks are not
# ours.
SAN_ENV = LD_PRELOAD=$$($(SAN_CC) -print-file-name=libasan.so):$$($(SAN_CC) -print-file-name=libstdc++.so) \
          ASAN_OPTIONS=detect_leaks=0:abort_on_error=1:allocator_may_return_null=1 \
          UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
          PYTHONMALLOC=malloc PYTHONPATH=$(CURDIR)/$(SAN_SITE)

.PHONY: sanitize-build sanitize
sanitize-build:
	$(PY) -m pip install -q --no-build-isolation --no-deps --upgrade --target $(SAN_SITE) \
	  -C cmake.define.KORVANE_SANITIZE=$(SAN_CHECKS) -C cmake.build-type=RelWithDebInfo \
	  -C build-dir=$(SAN_BUILD) .

sanitize: sanitize-build
	$(SAN_ENV) $(PY) -c "import korvane.image as m, sys; assert '$(SAN_SITE)' in m.__file__, m.__file__"
	$(SAN_ENV) $(PY) -m pytest $(SAN_TESTS) -q -p no:cacheprovider
