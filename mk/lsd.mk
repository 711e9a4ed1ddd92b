# liblsd: native tests and the sanitizer fuzz run (outside the package build).
#   make lsd-fuzz [LSD_FUZZ_SECONDS=60]   bounded randomized fuzzing of lsdGet under ASan + UBSan
#   make lsd-native-test                  the C ABI's status codes and exact results, under ASan + UBSan
LSD_DIR := src/lsd
LSD_OUT := build/lsd-native
LSD_FUZZ_SECONDS ?= 30
LSD_SAN := -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer
LSD_CXXFLAGS := -std=c++20 -O1 -g -ffp-contract=off -Wall -Wextra -Wconversion -Wshadow \
                -I$(LSD_DIR)/include -I$(LSD_DIR)/src $(LSD_SAN)
LSD_SRC := $(LSD_DIR)/src/detect.cpp $(LSD_DIR)/src/lsd_get.cpp

.PHONY: lsd-fuzz lsd-native-test
$(LSD_OUT)/fuzz_lsdget: $(LSD_SRC) $(LSD_DIR)/tests/fuzz_lsdget.cpp $(wildcard $(LSD_DIR)/src/*.hpp) $(LSD_DIR)/include/lsd.h
	@mkdir -p $(LSD_OUT)
	$(CXX) $(LSD_CXXFLAGS) $(LSD_SRC) $(LSD_DIR)/tests/fuzz_lsdget.cpp -o $@

$(LSD_OUT)/test_lsdget: $(LSD_SRC) $(LSD_DIR)/tests/test_lsdget.cpp $(wildcard $(LSD_DIR)/src/*.hpp) $(LSD_DIR)/include/lsd.h
	@mkdir -p $(LSD_OUT)
	$(CXX) $(LSD_CXXFLAGS) $(LSD_SRC) $(LSD_DIR)/tests/test_lsdget.cpp -o $@

# allocator_may_return_null: a huge allocation must surface as LSD_E_NO_MEMORY, not an ASan abort.
lsd-fuzz: $(LSD_OUT)/fuzz_lsdget
	ASAN_OPTIONS=allocator_may_return_null=1:detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  $(LSD_OUT)/fuzz_lsdget $(LSD_FUZZ_SECONDS)

lsd-native-test: $(LSD_OUT)/test_lsdget
	ASAN_OPTIONS=detect_leaks=1 $(LSD_OUT)/test_lsdget
