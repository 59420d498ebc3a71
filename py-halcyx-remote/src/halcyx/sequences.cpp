// Halcyx.play_sequence and the class PlayingSequence.
#include "blocking.hpp"
#include "halcyx_object.hpp"
#include "halcyx/methods.hpp"
#include "values.hpp"

namespace pyhalcyx {

namespace {

// Backs the id attribute of each PlayingSequence object.
struct PlayingSequenceRecord {
    std::string id;
};

PyObject* to_python(halcyx::PlayingSequence sequence) {
    // Static, so one table is built once and shared by every PlayingSequence; id has a setter, so
    // the attribute can be reassigned from Python.
    static PyGetSetDef getset[] = {
        {"id", get_text<PlayingSequenceRecord, &PlayingSequenceRecord::id>, set_text<PlayingSequenceRecord, &PlayingSequenceRecord::id>, nullptr, nullptr},
        {nullptr, nullptr, nullptr, nullptr, nullptr},
    };
    // The id is moved out of the library's value, which is taken by value and not used afterwards.
    return make_value("builtins.PlayingSequence", getset, PlayingSequenceRecord{std::move(sequence.id)});
}

template <class Mode>
PyObject* play_sequence(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"project_path", Mode::blocking ? "timeout" : nullptr, nullptr};
    PyObject *path_obj, *timeout_obj = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, Mode::blocking ? "U|$O:play_sequence" : "U:play_sequence",
                                     const_cast<char**>(keywords), &path_obj, &timeout_obj)) {
        return nullptr;
    }
    std::optional<double> timeout;
    if (!timeout_from_python(timeout_obj, timeout)) return nullptr;
    auto path = utf8(path_obj, "play_sequence() argument 'project_path'");
    if (!path) return nullptr;
    auto c = connection_of(self);
    // The work owns the encoded path and holds the connection; Mode::run runs it on the
    // connection's executor and converts the result with the to_python above.
    auto work = [c, path = std::move(*path)]() mutable { return c->play_sequence(std::move(path)); };
    return Mode::run(c->get_executor(), std::move(work), to_python, timeout);
}

}  // namespace

const std::vector<Method> sequences_methods = {
    method<play_sequence<Asynchronous>, play_sequence<Blocking>>("play_sequence", "project_path"),
};

}  // namespace pyhalcyx
