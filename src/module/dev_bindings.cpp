// _orvel_dev: internal entry points for the test suite and the benchmarks
// (reference loops, per-instruction-set paths, step timings). Not part of the
// public interface; orvel_core is.
#include <pybind11/eigen.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "basis/basis.hpp"
#include "drivers/drivers.hpp"
#include "solvers/solvers.hpp"

namespace py = pybind11;
using namespace orvel;

PYBIND11_MODULE(_orvel_dev, m) {
    m.doc() = "orvel internals for tests and benchmarks";

    // --- folds ---
    m.def("assign_folds", &assign_folds, py::arg("n"), py::arg("nfolds"));

    // --- basis ---

    // --- solvers ---

    // --- drivers ---
}
