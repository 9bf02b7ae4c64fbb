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
from dataclasses import dataclass

import numpy as np
from numpy.typing import NDArray


@dataclass(frozen=True)
class OutcomeScaling:
    """y' = (y - shift) / scale and the maps of a fit of y' back to y's units.

    The identity (shift 0, scale 1) maps every number to itself, bit for bit.
    """

    shift: float = 0.0
    scale: float = 1.0

    def fit_penalties(self, lambdas: list[float], *, lasso: bool) -> list[float]:
        """Penalties in the units of y'. The LASSO's penalty is in the units
        of the outcome (its loss scales with scale**2, its L1 norm with
        scale); a ridge penalty has no units (both terms scale with
        scale**2)."""
        if not lasso:
            return list(lambdas)
        return [lam / self.scale for lam in lambdas]

    def user_penalties(self, lambdas: list[float], *, lasso: bool) -> list[float]:
        """Penalties of y' in the units of y (the inverse of fit_penalties)."""
        if not lasso:
            return list(lambdas)
        return [lam * self.scale for lam in lambdas]

    def tolerance(self, tol: float) -> float:
        """The optimizer's tolerance for y': the tangent gradient's norm and a
        step's decrease of the risk both scale with scale**2, so the runs
        stop at the iterations where the fit of y would (dividing twice
        keeps scale**2 from overflowing or underflowing on its own)."""
        return tol / self.scale / self.scale

    def errors(self, errors: NDArray[np.float64]) -> NDArray[np.float64]:
        """Mean squared errors of y' in the units of y squared."""
        return np.asarray(errors, dtype=np.float64) * self.scale * self.scale

    def coefficients(self, alpha: NDArray[np.float64]) -> NDArray[np.float64]:
        """Component coefficients of y' in the units of y."""
        return np.asarray(alpha, dtype=np.float64) * self.scale

    def intercept(self, mean: float) -> float:
        """The intercept of y (its fit's mean of y', mapped back)."""
        return self.shift + self.scale * float(mean)


def scale_outcome(y: NDArray[np.float64], *, center: bool
                  ) -> tuple[NDArray[np.float64], OutcomeScaling]:
    """The outcome a fit works on and its scaling.

    The shift is y's mean when the fit centres (it adds an intercept) and 0
    when it does not (shifting would change that fit); the scale is the root
    mean square of y - shift. Both are computed on y / max|y|, so that
    neither they nor y' overflow; a constant outcome (nothing left after the
    shift) gets scale 1 and y' = 0.
    """
    top = float(np.max(np.abs(y)))
    z = y / top if top > 0.0 else y
    z_shift = float(np.mean(z)) if center else 0.0
    z_scale = math.sqrt(float(np.mean(np.square(z - z_shift))))
    if z_scale == 0.0:
        # A constant y gives z of equal entries +-1 (or 0), whose mean is
        # exact: the shift is y itself and nothing is left to fit.
        return np.zeros_like(y), OutcomeScaling(shift=top * z_shift)
    return (z - z_shift) / z_scale, OutcomeScaling(shift=top * z_shift, scale=top * z_scale)
