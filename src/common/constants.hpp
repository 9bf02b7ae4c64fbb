// Thresholds that more than one area applies and that must agree to the bit:
// the dense and the operator model of the optimizer take the same steps only
// if they treat the same entries as zero, and the design's loadings and the
// fitted components drop the same components.
#pragma once

namespace orvel {

// Entries of beta = ENn alpha at most this large count as zero in the step
// ratios, and are the only ones a step with |step_factor| < 1 can move across
// zero.
constexpr double kTinyBeta = 1e-12;

// A component whose scale (singular value) is at most this carries no signal:
// its loading column is zero and new rows get nothing from it.
constexpr double kScaleFloor = 1e-12;

}  // namespace orvel
