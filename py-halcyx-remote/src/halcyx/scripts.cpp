// Halcyx.start_script, stop_script and post_message, and the class Script.
#include "blocking.hpp"
#include "halcyx/methods.hpp"
#include "halcyx_object.hpp"
#include "values.hpp"

namespace pyhalcyx {

namespace {

// Script instances carry nothing: the reported status is not exposed.
struct ScriptRecord {};

// Makes a builtins.Script that carries no fields, whatever the library's Script holds; Mode::run
// uses this overload to convert the results of both start_script and stop_script.
PyObject* to_python(halcyx::Script) { return make_value("builtins.Script", nullptr, ScriptRecord{}); }

// One template serves four entries: Start chooses between start_script and stop_script, and Mode
// chooses between the asyncio class and the blocking class.
template <bool Start, class Mode>
PyObject* trigger_script(PyObject* self, PyObject* args, PyObject* kwargs) {
    // In the asyncio mode the list ends after "script_path", so that mode accepts no timeout
    // keyword at all.
    static const char* keywords[] = {"script_path", Mode::blocking ? "timeout" : nullptr, nullptr};
    // "U" requires a str; "|$O" makes the timeout optional and keyword-only; the name after ":" is
    // the one Python's argument errors quote.
    constexpr const char* format = Mode::blocking ? (Start ? "U|$O:start_script" : "U|$O:stop_script")
                                                  : (Start ? "U:start_script" : "U:stop_script");
    // timeout_obj starts as None because the asyncio format never fills it, so that mode always
    // ends up with no timeout.
    PyObject *path_obj, *timeout_obj = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, format, const_cast<char**>(keywords), &path_obj, &timeout_obj)) {
        return nullptr;
    }
    std::optional<double> timeout;
    if (!timeout_from_python(timeout_obj, timeout)) return nullptr;
    // A str with a lone surrogate fails here with TypeError naming the argument, not quoting the
    // text.
    auto path = utf8(path_obj, Start ? "start_script() argument 'script_path'" : "stop_script() argument 'script_path'");
    if (!path) return nullptr;
    auto c = connection_of(self);
    // The lambda keeps the connection alive through its shared_ptr and owns the path; it is
    // mutable so the path can be moved into the library call when Mode::run runs it on the
    // connection's executor.
    auto work = [c, path = std::move(*path)]() mutable {
        return Start ? c->start_script(std::move(path)) : c->stop_script(std::move(path));
    };
    return Mode::run(c->get_executor(), std::move(work), to_python, timeout);
}

template <class Mode>
PyObject* post_message(PyObject* self, PyObject* args, PyObject* kwargs) {
    // The same pattern as trigger_script: the keyword-only timeout exists only in the blocking
    // mode.
    static const char* keywords[] = {"channel", "message_json", Mode::blocking ? "timeout" : nullptr, nullptr};
    PyObject *channel_obj, *message_obj, *timeout_obj = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, Mode::blocking ? "UU|$O:post_message" : "UU:post_message",
                                     const_cast<char**>(keywords), &channel_obj, &message_obj, &timeout_obj)) {
        return nullptr;
    }
    std::optional<double> timeout;
    if (!timeout_from_python(timeout_obj, timeout)) return nullptr;
    auto channel = utf8(channel_obj, "post_message() argument 'channel'");
    if (!channel) return nullptr;
    // The channel is encoded first, so when both texts are bad the error names the channel.
    auto message = utf8(message_obj, "post_message() argument 'message_json'");
    if (!message) return nullptr;
    auto c = connection_of(self);
    // A message that is not JSON fails when awaited, without waiting for its turn or sending.
    auto work = [c, channel = std::move(*channel), message = std::move(*message)]() mutable {
        // outcome_of turns the library's Result<void> into Work<Nothing>, which the converter
        // below turns into None.
        return outcome_of(c->post_message(std::move(channel), std::move(message)));
    };
    return Mode::run(c->get_executor(), std::move(work), [](Nothing) -> PyObject* { Py_RETURN_NONE; }, timeout);
}

}  // namespace

// Each entry pairs the two instantiations of one function; the params text is what the signature
// shows after "$self, /".
const std::vector<Method> scripts_methods = {
    method<trigger_script<true, Asynchronous>, trigger_script<true, Blocking>>("start_script", "script_path"),
    method<trigger_script<false, Asynchronous>, trigger_script<false, Blocking>>("stop_script", "script_path"),
    method<post_message<Asynchronous>, post_message<Blocking>>("post_message", "channel, message_json"),
};

}  // namespace pyhalcyx
