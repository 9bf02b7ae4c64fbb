// orvel._dev: internal entry points for the test suite and the benchmarks
// (reference loops, per-instruction-set paths, step timings), built only with
// ORVEL_DEV_HOOKS. Not part of the public interface; orvel_core and the
// estimators are. One registration function per area; every hook checks that
// its arguments' sizes agree before it reaches code that indexes by them
// (ValueError), so a mistaken call cannot read or write outside an array.
#pragma once

#include <string>

#include <pybind11/pybind11.h>

#include "components/eigen_method.hpp"

namespace orvel::dev {

// register_AREA is defined in AREA.cpp beside this header.
void register_common(pybind11::module_& m);
void register_basis(pybind11::module_& m);
// The basis operators of every smoothness order (smooth.cpp).
void register_smooth(pybind11::module_& m);
void register_solvers(pybind11::module_& m);
void register_components(pybind11::module_& m);
void register_drivers(pybind11::module_& m);

// Refuses a call whose arguments do not fit together (ValueError).
inline void require(bool ok, const char* what) {
    if (!ok) throw pybind11::value_error(what);
}

// An eigen method by its name: "auto", "full", "partial_dense",
// "partial_operator" (defined in components.cpp).
EigenMethod eigen_method_named(const std::string& method);

}  // namespace orvel::dev
