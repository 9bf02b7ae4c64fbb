// How C++ errors reach Python in both extension modules: the same exception
// types as pybind11's own translation, with a message that always decodes.
// A message may repeat an argument's bytes (a str argument also accepts
// bytes), and pybind11 decodes messages as strict UTF-8, so an invalid byte
// would surface as UnicodeDecodeError instead of the error raised; here such
// bytes become U+FFFD and valid text passes unchanged.
#pragma once

#include <pybind11/pybind11.h>

#include <cstring>
#include <exception>
#include <new>
#include <stdexcept>

namespace orvel {

// Sets `type` with the message decoded as UTF-8 with replacement. An error
// already pending becomes the new one's cause, as pybind11 chains it.
inline void set_python_error(PyObject* type, const char* what) {
    PyObject* pending = PyErr_GetRaisedException();
    PyObject* text =
        PyUnicode_DecodeUTF8(what, static_cast<Py_ssize_t>(std::strlen(what)), "replace");
    if (text == nullptr) {  // only when memory runs out
        Py_XDECREF(pending);
        return;
    }
    PyErr_SetObject(type, text);
    Py_DECREF(text);
    if (pending != nullptr) {
        PyObject* raised = PyErr_GetRaisedException();
        PyException_SetCause(raised, Py_NewRef(pending));
        PyException_SetContext(raised, pending);  // steals pending
        PyErr_SetRaisedException(raised);
    }
}

// Registers the translation for the module being initialised only, so other
// extensions in the process keep theirs. Python errors and pybind11's own
// exceptions fall through to pybind11's translation.
inline void register_error_translation() {
    pybind11::register_local_exception_translator([](std::exception_ptr p) {
        if (!p) return;
        try {
            std::rethrow_exception(p);
        } catch (const pybind11::error_already_set&) {
            throw;
        } catch (const pybind11::builtin_exception&) {
            throw;
        } catch (const std::bad_alloc& e) {
            set_python_error(PyExc_MemoryError, e.what());
        } catch (const std::domain_error& e) {
            set_python_error(PyExc_ValueError, e.what());
        } catch (const std::invalid_argument& e) {
            set_python_error(PyExc_ValueError, e.what());
        } catch (const std::length_error& e) {
            set_python_error(PyExc_ValueError, e.what());
        } catch (const std::out_of_range& e) {
            set_python_error(PyExc_IndexError, e.what());
        } catch (const std::range_error& e) {
            set_python_error(PyExc_ValueError, e.what());
        } catch (const std::overflow_error& e) {
            set_python_error(PyExc_OverflowError, e.what());
        } catch (const std::exception& e) {
            set_python_error(PyExc_RuntimeError, e.what());
        }
    });
}

}  // namespace orvel
