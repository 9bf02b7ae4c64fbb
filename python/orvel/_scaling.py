"""The outcome the regressors fit: centred and scaled, so that a fit does not
depend on the outcome's units, and the maps that bring its results back.

The fits are linear in the outcome: with y' = (y - shift) / scale, the fit of
y' at the mapped penalty and stopping tolerance is the fit of y divided by
scale. Floating point is not: squared errors overflow from |y| of about 1e154
and the optimizer's fixed thresholds (steps of at most 1e6, basis
coefficients below 1e-12 treated as zero) stop it from moving on outcomes of
very large or small magnitude. On y' every fit sees an outcome of unit
spread.
"""

from __future__ import annotations

import math
import sys
from dataclasses import dataclass

import numpy as np
from numpy.typing import NDArray


@dataclass(frozen=True)
class OutcomeScaling:
    """y' = (y - shift) / (scale * magnitude) and the maps of a fit of y'
    back to y's units.

    The spread is the product scale * magnitude, applied one factor after the
    other: an outcome whose spread is below the smallest normal double (about
    2.2e-308) keeps its root mean square relative to its largest value in
    ``scale`` and that value in ``magnitude``, so the spread neither rounds
    to zero nor loses its digits (otherwise ``magnitude`` is 1 and ``scale``
    the spread). The identity (shift 0, both factors 1) maps every number to
    itself, bit for bit.
    """

    shift: float = 0.0
    scale: float = 1.0
    magnitude: float = 1.0

    @property
    def spread(self) -> float:
        """The root mean square of y - shift (0 when it underflows)."""
        return self.scale * self.magnitude

    def fit_penalties(self, lambdas: list[float], *, lasso: bool) -> list[float]:
        """Penalties in the units of y'. The LASSO's penalty is in the units
        of the outcome (its loss scales with the spread squared, its L1 norm
        with the spread); a ridge penalty has no units (both terms scale
        with the spread squared). A penalty beyond the largest double in
        those units (a tiny outcome's) is held at it: it makes the fit zero
        all the same."""
        if not lasso:
            return list(lambdas)
        return [min(lam / self.scale / self.magnitude, sys.float_info.max) for lam in lambdas]

    def user_penalties(self, lambdas: list[float], *, lasso: bool) -> list[float]:
        """Penalties of y' in the units of y (the inverse of fit_penalties)."""
        if not lasso:
            return list(lambdas)
        return [lam * self.scale * self.magnitude for lam in lambdas]

    def tolerance(self, tol: float) -> float:
        """The optimizer's tolerance for y': the tangent gradient's norm and a
        step's decrease of the risk both scale with the spread squared, so
        the runs stop at the iterations where the fit of y would (dividing by
        one factor at a time keeps the square from overflowing or
        underflowing on its own; a tolerance beyond every double, that of a
        tiny outcome, is met at the start, as it would be on y)."""
        return tol / self.scale / self.scale / self.magnitude / self.magnitude

    def errors(self, errors: NDArray[np.float64]) -> NDArray[np.float64]:
        """Mean squared errors of y' in the units of y squared."""
        return (np.asarray(errors, dtype=np.float64) * self.scale * self.scale
                * self.magnitude * self.magnitude)

    def coefficients(self, alpha: NDArray[np.float64]) -> NDArray[np.float64]:
        """Component coefficients of y' in the units of y."""
        return np.asarray(alpha, dtype=np.float64) * self.scale * self.magnitude

    def intercept(self, mean: float) -> float:
        """The intercept of y (its fit's mean of y', mapped back)."""
        return self.shift + self.scale * float(mean) * self.magnitude


def scale_outcome(y: NDArray[np.float64], *, center: bool
                  ) -> tuple[NDArray[np.float64], OutcomeScaling]:
    """The outcome a fit works on and its scaling.

    The shift is y's mean when the fit centres (it adds an intercept) and 0
    when it does not (shifting would change that fit); the scale is the root
    mean square of y - shift. Both are computed on y / max|y|, so that
    neither they nor y' overflow; a constant outcome (nothing left after the
    shift) gets scale 1 and y' = 0. A spread below the smallest normal
    double stays in two factors (see OutcomeScaling).
    """
    top = float(np.max(np.abs(y)))
    z = y / top if top > 0.0 else y
    z_shift = float(np.mean(z)) if center else 0.0
    z_scale = math.sqrt(float(np.mean(np.square(z - z_shift))))
    if z_scale == 0.0:
        # A constant y gives z of equal entries +-1 (or 0), whose mean is
        # exact: the shift is y itself and nothing is left to fit.
        return np.zeros_like(y), OutcomeScaling(shift=top * z_shift)
    work = (z - z_shift) / z_scale
    spread = top * z_scale
    if spread < sys.float_info.min:
        return work, OutcomeScaling(shift=top * z_shift, scale=z_scale, magnitude=top)
    return work, OutcomeScaling(shift=top * z_shift, scale=spread)
