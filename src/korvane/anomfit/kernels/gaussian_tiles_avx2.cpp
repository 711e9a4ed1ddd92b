// The AVX2 + FMA build of gaussian_tiles.cpp. Eigen's namespace is renamed so that none of its
// inline functions, compiled here with AVX instructions, can stand in for the baseline build's.
#if defined(__x86_64__) && defined(__AVX2__) && defined(__FMA__)
#define KORVANE_TILES_NS tiles_avx2
#define Eigen korvane_eigen_avx2
#include "gaussian_tiles.cpp"
#endif
