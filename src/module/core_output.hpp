// The core writes its progress text to std::cout. For the length of a call
// that may print, the binding points std::cout at Python's sys.stdout (as it
// is at the time of the call), so Jupyter, contextlib.redirect_stdout and
// pytest's capsys see the same text, in the same order, flushed where the
// core flushes (std::endl). pybind11's buffer takes the interpreter lock when
// it flushes, so the text may be written from a section that released it; the
// redirect itself is made and undone with the lock held.
#pragma once

#include <iostream>
#include <optional>

#include <pybind11/iostream.h>

namespace orvel {

// For functions that hold the interpreter lock throughout (orvel_core):
// py::call_guard<CoreOutputToPython>().
using CoreOutputToPython = pybind11::scoped_ostream_redirect;

// For calls that release the lock around the fit (orvel._engine): the
// redirect only when the call prints, so that concurrent quiet fits on other
// threads never swap std::cout's buffer under each other. Construct with the
// lock held; the object undoes the redirect when it goes out of scope.
struct CoreOutputWhen {
    std::optional<CoreOutputToPython> redirect;
    explicit CoreOutputWhen(bool prints) {
        if (prints) redirect.emplace();
    }
};

}  // namespace orvel
