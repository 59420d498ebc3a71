// Halcyx.play_sequence and the class PlayingSequence.
#include "connection.hpp"
#include "halcyx/methods.hpp"
#include "values.hpp"

namespace pyhalcyx {

namespace {

struct PlayingSequenceRecord {
    std::string id;
};

PyObject* playing_sequence_type() {
    static PyObject* type = nullptr;  // created with the first instance, kept for good
    if (type) return type;
    static PyGetSetDef getset[] = {
        {"id", get_text<PlayingSequenceRecord, &PlayingSequenceRecord::id>, set_text<PlayingSequenceRecord, &PlayingSequenceRecord::id>, nullptr, nullptr},
        {nullptr, nullptr, nullptr, nullptr, nullptr},
    };
    PyType_Slot slots[] = {
        {Py_tp_new, reinterpret_cast<void*>(no_constructor)},
        {Py_tp_dealloc, reinterpret_cast<void*>(value_dealloc<PlayingSequenceRecord>)},
        {Py_tp_getset, getset},
        {0, nullptr},
    };
    type = make_type("builtins.PlayingSequence", sizeof(ValueObject<PlayingSequenceRecord>), slots);
    return type;
}

PyObject* to_python(halcyx::PlayingSequence sequence) {
    PyObject* type = playing_sequence_type();
    if (!type) return nullptr;
    return new_value(type, PlayingSequenceRecord{std::move(sequence.id)});
}

PyObject* play_sequence(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"project_path", nullptr};
    PyObject* path_obj;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "U:play_sequence", const_cast<char**>(keywords), &path_obj)) {
        return nullptr;
    }
    auto path = utf8(path_obj, "play_sequence() argument 'project_path'");
    if (!path) return nullptr;
    auto c = connection_of(self);
    auto op = [path = std::move(*path)](halcyx::Halcyx& facade) mutable -> Work<halcyx::PlayingSequence> {
        co_return outcome_of(co_await facade.play_sequence(std::move(path)));
    };
    return spawn(c->facade.get_executor(), locked<halcyx::PlayingSequence>(c, std::move(op)), to_python);
}

}  // namespace

PyMethodDef sequences_methods[] = {
    {"play_sequence", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(guarded<play_sequence>)),
     METH_VARARGS | METH_KEYWORDS, "play_sequence($self, /, project_path)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace pyhalcyx
