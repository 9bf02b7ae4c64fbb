"""Where an input breaks both a rule the drivers define and a check added for
inputs they leave undefined, the defined error is the one raised."""
import numpy as np
import pytest

import orvel_core as oc

X2 = np.random.default_rng(0).random((6, 2))
Y2 = X2[:, 0]
EMPTY = np.zeros((0, 2))
TOO_WIDE = np.zeros((2, 40))  # 2 x (2^40 - 1) columns at full degree

CASES = [
    # fasthal_cv_fit: the kernel's dimension error before the added checks
    (oc.fasthal_cv_fit, (EMPTY, np.zeros(0), 3, [0.1], 5, EMPTY, 2), "Invalid matrix dimensions"),
    (oc.fasthal_cv_fit, (np.zeros((0, 2)), np.zeros(0), -1, [], 0, EMPTY, 2), "Invalid matrix dimensions"),
    (oc.fasthal_cv_fit, (np.zeros((4, 0)), np.zeros(4), 3, [0.1], 9, EMPTY, 2), "Invalid matrix dimensions"),
    # pcghal_cv_fit: the design's errors before the fold-count check
    (oc.pcghal_cv_fit, (EMPTY, np.zeros(0), 2, 3, [0.1], 3, EMPTY), "X must have positive dimensions"),
    (oc.pcghal_cv_fit, (X2, Y2, 0, 3, [0.1], 0, EMPTY), "max_degree must be >= 1"),
    (oc.pcghal_cv_fit, (TOO_WIDE, np.zeros(2), 40, 1, [0.1], 5, EMPTY), "design matrix too wide for this build"),
    # single_pcghal_fit: the design's errors first
    (oc.single_pcghal_fit, (EMPTY, np.zeros(0), 2, 3, 0.1, EMPTY), "X must have positive dimensions"),
    # pcghal_cv_classi_fit: the design's errors before the npc and fold checks
    (oc.pcghal_cv_classi_fit, (X2, np.ones(6), 0, -1, [0.1], 3, EMPTY), "max_degree must be >= 1"),
    (oc.pcghal_cv_classi_fit, (EMPTY, np.zeros(0), 2, -1, [0.1], 3, EMPTY), "X must have positive dimensions"),
    (oc.pcghal_cv_classi_fit, (TOO_WIDE, np.zeros(2), 40, 1, [0.1], 9, EMPTY),
     "design matrix too wide for this build"),
]


@pytest.mark.parametrize("fn, args, message", CASES,
                         ids=[f"{c[0].__name__}-{i}" for i, c in enumerate(CASES)])
def test_defined_error_comes_first(fn, args, message):
    with pytest.raises(RuntimeError) as e:
        fn(*args)
    assert str(e.value) == message
