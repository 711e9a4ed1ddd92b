// The detector built a second time, for processors with AVX2 (see wide.hpp): the same sources, so
// the same operations in the same order and the same results, in the wider instruction set's
// encodings. detect() chooses the build at each call.
#include "wide.hpp"

#if defined(LSD_WIDE_DETECTOR)
#include "detect.hpp"
#include "nfa.hpp"
#include "resample.hpp"
#include "sizes.hpp"
#include "workspace.hpp"

#include "common/threads.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

#include <emmintrin.h>
#include <immintrin.h>

#pragma GCC target("avx2")
#define KORVANE_VARIANT avx2
#include "gradient.cpp"
#include "order.cpp"
#include "grow.cpp"
#include "rectangle.cpp"
#include "refine.cpp"
#include "improve.cpp"
#include "run.cpp"
#endif
