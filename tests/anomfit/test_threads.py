"""The statistics and the embedding join let other Python threads run, and give the same results
from several threads at once as one at a time."""

from concurrent.futures import ThreadPoolExecutor

import numpy as np
import torch

from korvane import anomfit
from reference.threads import share_of_free_running


def test_statistics_let_python_threads_run():
    embedding = torch.rand(600, 160, 8, 8, generator=torch.Generator().manual_seed(0))
    assert share_of_free_running(lambda: anomfit._gaussian_stats(embedding)) > 0.1


def test_embedding_concat_and_statistics_from_many_threads():
    g = torch.Generator().manual_seed(1)
    pairs = [(torch.rand(2, 24, 16, 16, generator=g), torch.rand(2, 40, 8, 8, generator=g)) for _ in range(6)]
    embeddings = [torch.rand(12, 20, 4, 4, generator=g) for _ in range(6)]
    concat_alone = [anomfit.embedding_concat(x, y) for x, y in pairs]
    stats_alone = [anomfit._gaussian_stats(e) for e in embeddings]
    with ThreadPoolExecutor(6) as pool:
        for _ in range(3):
            concat = [pool.submit(anomfit.embedding_concat, x, y) for x, y in pairs]
            stats = [pool.submit(anomfit._gaussian_stats, e) for e in embeddings]
            for f, want in zip(concat, concat_alone):
                assert torch.equal(f.result(), want)
            for f, want in zip(stats, stats_alone):
                for got_part, want_part in zip(f.result(), want):
                    np.testing.assert_array_equal(got_part, want_part)
