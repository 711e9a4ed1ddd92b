// Pure kernel of mahalanobis_distances: per-position Mahalanobis distances of embeddings against
// symmetric inverse covariances, reading only their upper triangle (half the products of d^T A d).
#pragma once

#include <cstddef>

namespace korvane::image {

// out[p * n + k] = sqrt(max(q, 0)), q = d^T A d with d = emb[p, k] - mean[p] and A = cov_inv[p],
// for every position p < positions and crop k < n; all buffers C-contiguous (emb P x N x C, mean
// P x C, cov_inv P x C x C, out P x N). q = sum_i d_i (A_ii d_i + 2 sum_{j>i} A_ij d_j): each row's
// term in float32, the terms summed in double. Positions are split over the thread pool.
void mahalanobis_distances(const float *emb, const float *mean, const float *cov_inv, std::size_t positions,
                           std::size_t n, std::size_t c, float *out);

}  // namespace korvane::image
