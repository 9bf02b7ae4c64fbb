// The one way a step is timed: a steady-clock stopwatch whose laps add
// wall-clock seconds to a caller's field (or to nothing).
#pragma once

#include <chrono>

namespace orvel {

using StepTimePoint = std::chrono::steady_clock::time_point;

inline StepTimePoint step_now() { return std::chrono::steady_clock::now(); }

// Wall-clock seconds since `start`.
inline double seconds_since(StepTimePoint start) {
    return std::chrono::duration<double>(step_now() - start).count();
}

// A running stopwatch whose laps are added to a double; a null target makes a
// lap a no-op, so untimed callers pay one clock read per step.
struct StepClock {
    double* target = nullptr;
    StepTimePoint start = step_now();
};

inline StepClock start_clock(double* target) { return StepClock{target}; }

// Adds the seconds since the clock started (or its last lap) to its target and
// goes on timing into next.
inline void lap(StepClock& clock, double* next) {
    const StepTimePoint now = step_now();
    if (clock.target) *clock.target += std::chrono::duration<double>(now - clock.start).count();
    clock.target = next;
    clock.start = now;
}

}  // namespace orvel
