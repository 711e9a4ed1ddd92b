// The detector built a second time, for processors with AVX2 (see wide.hpp and the top of
// detect.cpp): the same source, so the same operations in the same order and the same results,
// in the wider instruction set's encodings. detect() chooses the build at each call.
#include "wide.hpp"

#if defined(LSD_WIDE_DETECTOR)
#define LSD_DETECT_WIDE 1
#include "detect.cpp"
#endif
