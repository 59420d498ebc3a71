// Halcyx.query_system_info and the class HalcyxSystemInfo.
#include "halcyx_object.hpp"
#include "halcyx/methods.hpp"
#include "values.hpp"

namespace pyhalcyx {

namespace {

struct SystemInfoRecord {
    std::string serial;
    std::optional<std::string> name;
    std::string version;
};

PyObject* to_python(halcyx::HalcyxSystemInfo info) {
    static PyGetSetDef getset[] = {
        {"serial", get_text<SystemInfoRecord, &SystemInfoRecord::serial>, set_text<SystemInfoRecord, &SystemInfoRecord::serial>, nullptr, nullptr},
        {"name", get_text<SystemInfoRecord, &SystemInfoRecord::name>, set_text<SystemInfoRecord, &SystemInfoRecord::name>, nullptr, nullptr},
        {"version", get_text<SystemInfoRecord, &SystemInfoRecord::version>, set_text<SystemInfoRecord, &SystemInfoRecord::version>, nullptr, nullptr},
        {nullptr, nullptr, nullptr, nullptr, nullptr},
    };
    return make_value("builtins.HalcyxSystemInfo", getset,
                      SystemInfoRecord{std::move(info.serial), std::move(info.name), std::move(info.version)});
}

PyObject* query_system_info(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {nullptr};
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, ":query_system_info", const_cast<char**>(keywords))) return nullptr;
    auto c = connection_of(self);
    return spawn(c->get_executor(), outcome_of(c->query_system_info()), to_python);
}

}  // namespace

PyMethodDef system_methods[] = {
    {"query_system_info", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(guarded<query_system_info>)),
     METH_VARARGS | METH_KEYWORDS, "query_system_info($self, /)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace pyhalcyx
