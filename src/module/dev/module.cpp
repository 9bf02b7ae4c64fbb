// The orvel._dev module: the areas' hooks, each registered by its own file.
#include <pybind11/pybind11.h>

#include "module/dev/dev_bindings.hpp"
#include "module/error_translation.hpp"

PYBIND11_MODULE(_dev, m) {
    m.doc() = "orvel internals for tests and benchmarks";
    orvel::register_error_translation();
    orvel::dev::register_common(m);
    orvel::dev::register_basis(m);
    orvel::dev::register_smooth(m);
    orvel::dev::register_solvers(m);
    orvel::dev::register_components(m);
    orvel::dev::register_drivers(m);
}
