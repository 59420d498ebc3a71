// Halcyx.query_system_info and the class HalcyxSystemInfo.
#include "blocking.hpp"
#include "halcyx_object.hpp"
#include "halcyx/methods.hpp"
#include "values.hpp"

namespace pyhalcyx {

namespace {

// One field per attribute of HalcyxSystemInfo; name is optional in the library's value and is kept
// optional here.
struct SystemInfoRecord {
    std::string serial;
    std::optional<std::string> name;
    std::string version;
};

PyObject* to_python(halcyx::HalcyxSystemInfo info) {
    // Built once on first use and shared by every HalcyxSystemInfo object; all three attributes
    // can be read and set.
    static PyGetSetDef getset[] = {
        {"serial", get_text<SystemInfoRecord, &SystemInfoRecord::serial>, set_text<SystemInfoRecord, &SystemInfoRecord::serial>, nullptr, nullptr},
        {"name", get_text<SystemInfoRecord, &SystemInfoRecord::name>, set_text<SystemInfoRecord, &SystemInfoRecord::name>, nullptr, nullptr},
        {"version", get_text<SystemInfoRecord, &SystemInfoRecord::version>, set_text<SystemInfoRecord, &SystemInfoRecord::version>, nullptr, nullptr},
        {nullptr, nullptr, nullptr, nullptr, nullptr},
    };
    return make_value("builtins.HalcyxSystemInfo", getset,
                      SystemInfoRecord{std::move(info.serial), std::move(info.name), std::move(info.version)});
}

template <class Mode>
PyObject* query_system_info(PyObject* self, PyObject* args, PyObject* kwargs) {
    // In the asyncio mode the list holds only its terminator, so the call takes no arguments; the
    // blocking mode takes only the keyword-only timeout.
    static const char* keywords[] = {Mode::blocking ? "timeout" : nullptr, nullptr};
    PyObject* timeout_obj = Py_None;
    // "|$O" makes the timeout optional and keyword-only; ":query_system_info" alone rejects any
    // argument.
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, Mode::blocking ? "|$O:query_system_info" : ":query_system_info",
                                     const_cast<char**>(keywords), &timeout_obj)) {
        return nullptr;
    }
    std::optional<double> timeout;
    if (!timeout_from_python(timeout_obj, timeout)) return nullptr;
    auto c = connection_of(self);
    // The work is made on the worker (see spawn).
    return Mode::run(c->get_executor(), [c] { return c->query_system_info(); }, to_python, timeout);
}

}  // namespace

// The empty params text gives a signature of "$self, /" alone, to which the blocking class's
// docstring adds the timeout.
const std::vector<Method> system_methods = {
    method<query_system_info<Asynchronous>, query_system_info<Blocking>>("query_system_info", ""),
};

}  // namespace pyhalcyx
