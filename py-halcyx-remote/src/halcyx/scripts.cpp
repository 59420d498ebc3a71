// Halcyx.start_script, stop_script and post_message, and the class Script.
#include "connection.hpp"
#include "halcyx/methods.hpp"
#include "json/reader.hpp"
#include "values.hpp"

namespace pyhalcyx {

namespace {

// Script instances carry nothing: the reported status is not exposed.
struct ScriptRecord {};

PyObject* script_type() {
    static PyObject* type = nullptr;  // created with the first instance, kept for good
    if (type) return type;
    PyType_Slot slots[] = {
        {Py_tp_new, reinterpret_cast<void*>(no_constructor)},
        {Py_tp_dealloc, reinterpret_cast<void*>(value_dealloc<ScriptRecord>)},
        {0, nullptr},
    };
    type = make_type("builtins.Script", sizeof(ValueObject<ScriptRecord>), slots);
    return type;
}

PyObject* to_python(halcyx::Script) {
    PyObject* type = script_type();
    if (!type) return nullptr;
    return new_value(type, ScriptRecord{});
}

template <bool Start>
PyObject* trigger_script(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"script_path", nullptr};
    PyObject* path_obj;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, Start ? "U:start_script" : "U:stop_script",
                                     const_cast<char**>(keywords), &path_obj)) {
        return nullptr;
    }
    auto path = utf8(path_obj, Start ? "start_script() argument 'script_path'" : "stop_script() argument 'script_path'");
    if (!path) return nullptr;
    auto c = connection_of(self);
    auto op = [path = std::move(*path)](halcyx::Halcyx& facade) mutable -> Work<halcyx::Script> {
        if constexpr (Start) co_return outcome_of(co_await facade.start_script(std::move(path)));
        else co_return outcome_of(co_await facade.stop_script(std::move(path)));
    };
    return spawn(c->facade.get_executor(), locked<halcyx::Script>(c, std::move(op)), to_python);
}

struct Nothing {};

PyObject* post_message(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"channel", "message_json", nullptr};
    PyObject *channel_obj, *message_obj;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "UU:post_message", const_cast<char**>(keywords), &channel_obj,
                                     &message_obj)) {
        return nullptr;
    }
    auto channel = utf8(channel_obj, "post_message() argument 'channel'");
    if (!channel) return nullptr;
    auto message = utf8(message_obj, "post_message() argument 'message_json'");
    if (!message) return nullptr;
    auto c = connection_of(self);
    auto work = [](std::shared_ptr<Connection> c, std::string channel, std::string text) -> Work<Nothing> {
        // The message is read before the lock is taken: a bad text never waits or sends.
        auto value = halcyx::json::read(text);
        if (!value) co_return halcyx::fail(halcyx::HalcyxError::generic(value.error().message(), halcyx::HalcyxError::Kind::Json));
        auto op = [channel = std::move(channel), value = std::move(value).value()](halcyx::Halcyx& facade) mutable -> Work<Nothing> {
            auto r = co_await facade.post_message(std::move(channel), std::move(value));
            if (!r) co_return halcyx::fail(std::move(r).error());
            co_return Nothing{};
        };
        co_return co_await locked<Nothing>(std::move(c), std::move(op));
    }(c, std::move(*channel), std::move(*message));
    return spawn(c->facade.get_executor(), std::move(work), [](Nothing) -> PyObject* { Py_RETURN_NONE; });
}

}  // namespace

PyMethodDef scripts_methods[] = {
    {"start_script", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(trigger_script<true>)),
     METH_VARARGS | METH_KEYWORDS, "start_script($self, /, script_path)\n--\n\n"},
    {"stop_script", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(trigger_script<false>)),
     METH_VARARGS | METH_KEYWORDS, "stop_script($self, /, script_path)\n--\n\n"},
    {"post_message", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(post_message)),
     METH_VARARGS | METH_KEYWORDS, "post_message($self, /, channel, message_json)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace pyhalcyx
