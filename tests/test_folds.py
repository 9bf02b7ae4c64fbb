"""Fold assignment against an independent re-derivation of the seeded shuffle.

The reference below implements the 32-bit Mersenne Twister from its published
definition and the draw sequence of the fold shuffle (paired positions while
floor((2^32 - 1) / N) >= N, otherwise one position per step; uniform integers
by scaling/limit rejection and division), without looking at the library.
"""
from collections import Counter

import numpy as np
import pytest

from orvel import _dev as dev

FOLD_SEED = 12345
RANGE = 2**32 - 1


class MT19937:
    """MT19937 with w=32, n=624, m=397, r=31 and the standard tempering."""

    N, M = 624, 397
    MATRIX_A, UPPER, LOWER = 0x9908B0DF, 0x80000000, 0x7FFFFFFF

    def __init__(self, seed):
        mt = [seed & 0xFFFFFFFF]
        for i in range(1, self.N):
            prev = mt[-1]
            mt.append((1812433253 * (prev ^ (prev >> 30)) + i) & 0xFFFFFFFF)
        self.mt, self.idx = mt, self.N

    def _twist(self):
        mt = self.mt
        for i in range(self.N):
            y = (mt[i] & self.UPPER) | (mt[(i + 1) % self.N] & self.LOWER)
            v = mt[(i + self.M) % self.N] ^ (y >> 1)
            mt[i] = v ^ self.MATRIX_A if y & 1 else v
        self.idx = 0

    def __call__(self):
        if self.idx >= self.N:
            self._twist()
        y = self.mt[self.idx]
        self.idx += 1
        y ^= y >> 11
        y ^= (y << 7) & 0x9D2C5680
        y ^= (y << 15) & 0xEFC60000
        return y ^ (y >> 18)


def uniform_upto(gen, b):
    """Uniform integer in [0, b] by rejection below (b+1)*scaling, then division."""
    scaling = RANGE // (b + 1)
    limit = (b + 1) * scaling
    while True:
        g = gen()
        if g < limit:
            return g // scaling


def shuffle(a, gen):
    N = len(a)
    if RANGE // N >= N:
        i = 1
        if N % 2 == 0:
            u = uniform_upto(gen, 1)
            a[1], a[u] = a[u], a[1]
            i = 2
        while i < N:
            x = uniform_upto(gen, (i + 1) * (i + 2) - 1)
            j = x // (i + 2)
            a[i], a[j] = a[j], a[i]
            j = x % (i + 2)
            a[i + 1], a[j] = a[j], a[i + 1]
            i += 2
    else:
        for i in range(1, N):
            u = uniform_upto(gen, i)
            a[i], a[u] = a[u], a[i]


def block_labels(n, nfolds):
    size = n // nfolds
    return [i // size if i < nfolds * size else nfolds - 1 for i in range(n)]


def reference_folds(n, nfolds):
    labels = block_labels(n, nfolds)
    shuffle(labels, MT19937(FOLD_SEED))
    return labels


def test_reference_generator_matches_published_check_value():
    # The C++ standard fixes the 10000th output of the default-seeded engine.
    gen = MT19937(5489)
    for _ in range(9999):
        gen()
    assert gen() == 4123659995


@pytest.mark.parametrize("n, nfolds, before", [
    (10, 3, [0, 0, 0, 1, 1, 1, 2, 2, 2, 2]),
    (7, 2, [0, 0, 0, 1, 1, 1, 1]),
])
def test_block_labels_of_worked_examples(n, nfolds, before):
    assert block_labels(n, nfolds) == before
    assert Counter(dev.assign_folds(n, nfolds)) == Counter(before)


@pytest.mark.parametrize("n, nfolds", [
    (1, 1), (2, 1), (2, 2), (3, 2), (3, 3), (7, 2), (10, 3), (10, 10), (11, 4),
    (64, 5), (119, 10), (120, 6),
    # Larger sizes, where another uniform-integer method would give other folds.
    (150, 10), (151, 10), (333, 5), (1000, 7), (1001, 3), (4096, 9),
    # Last size with paired draws, and the first with one draw per position.
    (65535, 10), (65536, 10),
])
def test_labels_match_independent_shuffle(n, nfolds):
    got = dev.assign_folds(n, nfolds)
    assert got == reference_folds(n, nfolds)
    # Fold sizes survive the shuffle: fold_size each, the last gets the leftovers.
    size = n // nfolds
    counts = Counter(got)
    assert [counts[f] for f in range(nfolds)] == [size] * (nfolds - 1) + [n - (nfolds - 1) * size]


def test_labels_are_scattered_and_repeatable():
    a = dev.assign_folds(200, 5)
    assert a == dev.assign_folds(200, 5)
    assert a != block_labels(200, 5)


@pytest.mark.parametrize("n, nfolds", [(5, 0), (5, -1), (5, 6), (0, 1)])
def test_invalid_fold_counts_are_refused(n, nfolds):
    with pytest.raises(RuntimeError, match="^nfolds must be between 1 and the number of rows$"):
        dev.assign_folds(n, nfolds)


def test_split_gather_and_mse():
    labels = dev.assign_folds(23, 4)
    seen = []
    for f in range(4):
        test, train = dev.split_fold(labels, f)
        assert test == [i for i in range(23) if labels[i] == f]
        assert train == [i for i in range(23) if labels[i] != f]
        seen += test
    assert sorted(seen) == list(range(23))
    # nfolds = 1: every row is a test row and nothing is left to train on.
    assert dev.split_fold(dev.assign_folds(4, 1), 0) == ([0, 1, 2, 3], [])
    y = np.array([1.0, 2.0, 4.0])
    assert dev.test_mse(y, np.array([1.0, 0.0, 1.0])) == pytest.approx((0 + 4 + 9) / 3)
