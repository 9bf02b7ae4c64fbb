// Failures a caller tells apart by their type, not their text: those that
// come from the data rather than from a mistake in the call. Each is a
// std::runtime_error with its message, so the core functions raise them as
// before; the estimator engine registers the types with Python.
#pragma once

#include <stdexcept>

namespace orvel {

// The data gave a fit numbers that overflow floating point.
struct DataError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The squared errors (or log-loss) of a run's start are not finite.
struct NonFiniteStart : DataError {
    using DataError::DataError;
};

// A run's gradient (or a quantity of its step) is not finite.
struct NonFiniteGradient : DataError {
    using DataError::DataError;
};

// The basis has more functions than the build can index.
struct DesignTooWide : DataError {
    using DataError::DataError;
};

}  // namespace orvel
