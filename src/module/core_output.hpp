// The core writes its progress text to std::cout. For the length of a call
// that prints (verbose), the binding points std::cout at Python's sys.stdout
// (as it is at the time of the call), so Jupyter, contextlib.redirect_stdout
// and pytest's capsys see the same text, in the same order, flushed where the
// core flushes (std::endl). pybind11's buffer takes the interpreter lock when
// it flushes, so the text may be written from a section that released it; the
// redirect itself is made and undone with the lock held. Quiet calls never
// touch sys.stdout, and without one (None) the text goes to the process's
// standard output as it always did.
#pragma once

#include <iostream>
#include <optional>

#include <pybind11/iostream.h>

namespace orvel {

// The redirect of one call, made only when it prints (so that quiet fits on
// other threads never swap std::cout's buffer under each other). Construct
// with the lock held; it is undone when the object goes out of scope.
struct CoreOutputWhen {
    std::optional<pybind11::scoped_ostream_redirect> redirect;
    explicit CoreOutputWhen(bool prints) {
        if (!prints) return;
        pybind11::object out = pybind11::module_::import("sys").attr("stdout");
        if (!out.is_none()) redirect.emplace(std::cout, out);
    }
};

}  // namespace orvel
