// Halcyx.query_system_info and the class HalcyxSystemInfo.
#include "connection.hpp"
#include "halcyx/methods.hpp"
#include "values.hpp"

namespace pyhalcyx {

namespace {

struct SystemInfoRecord {
    std::string serial;
    std::optional<std::string> name;
    std::string version;
};
using SystemInfoObject = ValueObject<SystemInfoRecord>;

PyObject* system_info_type() {
    static PyObject* type = nullptr;  // created with the first instance, kept for good
    if (type) return type;
    static PyGetSetDef getset[] = {
        {"serial", get_text<SystemInfoRecord, &SystemInfoRecord::serial>, set_text<SystemInfoRecord, &SystemInfoRecord::serial>, nullptr, nullptr},
        {"name", get_text<SystemInfoRecord, &SystemInfoRecord::name>, set_text<SystemInfoRecord, &SystemInfoRecord::name>, nullptr, nullptr},
        {"version", get_text<SystemInfoRecord, &SystemInfoRecord::version>, set_text<SystemInfoRecord, &SystemInfoRecord::version>, nullptr, nullptr},
        {nullptr, nullptr, nullptr, nullptr, nullptr},
    };
    PyType_Slot slots[] = {
        {Py_tp_new, reinterpret_cast<void*>(no_constructor)},
        {Py_tp_dealloc, reinterpret_cast<void*>(value_dealloc<SystemInfoRecord>)},
        {Py_tp_getset, getset},
        {0, nullptr},
    };
    type = make_type("builtins.HalcyxSystemInfo", sizeof(SystemInfoObject), slots);
    return type;
}

PyObject* to_python(halcyx::HalcyxSystemInfo info) {
    PyObject* type = system_info_type();
    if (!type) return nullptr;
    return new_value(type, SystemInfoRecord{std::move(info.serial), std::move(info.name), std::move(info.version)});
}

PyObject* query_system_info(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {nullptr};
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, ":query_system_info", const_cast<char**>(keywords))) return nullptr;
    auto c = connection_of(self);
    auto op = [](halcyx::Halcyx& facade) -> Work<halcyx::HalcyxSystemInfo> {
        co_return outcome_of(co_await facade.query_basic_system_info());
    };
    return spawn(c->facade.get_executor(), locked<halcyx::HalcyxSystemInfo>(c, op), to_python);
}

}  // namespace

PyMethodDef system_methods[] = {
    {"query_system_info", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(guarded<query_system_info>)),
     METH_VARARGS | METH_KEYWORDS, "query_system_info($self, /)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace pyhalcyx
