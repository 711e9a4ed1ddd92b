# liblsd on its own (src/lsd as a CMake project of its own), under AddressSanitizer and
# UndefinedBehaviorSanitizer:
#   make lsd-native-test                  the native tests (ctest), including a short fuzz run
#   make lsd-fuzz [LSD_FUZZ_SECONDS=60]   bounded randomized fuzzing of lsdGet
#   make lsd-tsan                         the tests of threads (the pool's slots, callers at once)
#                                         under ThreadSanitizer
LSD_OUT := build/lsd-native
LSD_FUZZ_SECONDS ?= 30
# allocator_may_return_null: a huge allocation must surface as LSD_E_NO_MEMORY, not an ASan abort.
LSD_ASAN := ASAN_OPTIONS=allocator_may_return_null=1:detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1

.PHONY: lsd-native-build lsd-native-test lsd-fuzz lsd-tsan
lsd-native-build:
	cmake -S src/lsd -B $(LSD_OUT) -DKORVANE_NATIVE_TESTS=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DKORVANE_SANITIZE=address,undefined \
	  -DCMAKE_CXX_FLAGS=-fno-sanitize-recover=undefined
	cmake --build $(LSD_OUT) -j 4

lsd-native-test: lsd-native-build
	$(LSD_ASAN) ctest --test-dir $(LSD_OUT) --output-on-failure

lsd-fuzz: lsd-native-build
	$(LSD_ASAN) $(LSD_OUT)/fuzz_lsdget $(LSD_FUZZ_SECONDS)

LSD_TSAN_OUT := build/lsd-tsan
lsd-tsan:
	cmake -S src/lsd -B $(LSD_TSAN_OUT) -DKORVANE_NATIVE_TESTS=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DKORVANE_SANITIZE=thread
	cmake --build $(LSD_TSAN_OUT) -j 4 --target test_lsd_threads test_lsd_workspace
	TSAN_OPTIONS=halt_on_error=1 $(LSD_TSAN_OUT)/test_lsd_threads
	TSAN_OPTIONS=halt_on_error=1 $(LSD_TSAN_OUT)/test_lsd_workspace
