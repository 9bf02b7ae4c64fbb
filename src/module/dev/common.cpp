// Hooks of the common layer: the memory budget.
#include <pybind11/eigen.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "common/memory_budget.hpp"
#include "common/memory_budget_hooks.hpp"
#include "module/dev/dev_bindings.hpp"

namespace py = pybind11;

namespace orvel::dev {

// Both functions are bound directly, with no wrapper around them; cgroup_memory_limit takes its
// two inputs as arguments, so a caller chooses what it reads.
void register_common(py::module_& m) {
    m.def("memory_budget", &memory_budget, "bytes the process can have, as the size checks see it");
    m.def("cgroup_memory_limit", &cgroup_memory_limit, py::arg("proc_cgroup"), py::arg("mount"));
}

}  // namespace orvel::dev
