// JSON to Python objects and back, with the stable ABI's calls only. What makes a large reply
// cheap: each list is made once at its size from a tape that is read, not parsed; the keys of
// objects, and short texts, are made once per reply and shared by every place that repeats them
// (a str keeps its hash, so a shared key is also hashed once); and the cyclic collector waits.
#include "json_objects.hpp"

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pyref.hpp"

namespace pyhalcyx {

namespace json = halcyx::json;

namespace {

PyObject* new_str(std::string_view s) {
    // The tape's texts were checked as UTF-8 when the reply was read.
    return PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), nullptr);
}

// The keys made so far in this reply, and its short texts, by their bytes: direct-mapped
// tables, so that a text seen again costs a hash of its bytes and a compare. Keys repeat in
// every object of a list; short texts (a status, a tag) often do; long ones rarely.
class TextCache {
public:
    // A disabled cache makes every text anew: a small reply repeats too little to pay for one.
    explicit TextCache(bool enabled) : slots_(enabled ? new Slot[size]() : nullptr) {}
    TextCache(const TextCache&) = delete;
    TextCache& operator=(const TextCache&) = delete;
    ~TextCache() {
        if (!slots_) return;
        for (std::size_t i = 0; i < size; ++i) Py_XDECREF(slots_[i].str);
    }

    // New reference, or null with an error set. `text` must outlive the cache (it points into
    // the tape).
    PyObject* get(std::string_view text, std::size_t max_size) {
        if (!slots_ || text.size() > max_size) return new_str(text);
        std::uint32_t h = 2166136261u;  // FNV-1a
        for (char c : text) h = (h ^ static_cast<unsigned char>(c)) * 16777619u;
        Slot& s = slots_[h & (size - 1)];
        if (s.str && s.text == text) {
            Py_INCREF(s.str);
            return s.str;
        }
        PyObject* str = new_str(text);
        if (!str) return nullptr;
        Py_XDECREF(s.str);
        Py_INCREF(str);  // one for the cache, one for the caller
        s = Slot{text, str};
        return str;
    }

private:
    static constexpr std::size_t size = 1024;
    struct Slot {
        std::string_view text;
        PyObject* str = nullptr;
    };
    std::unique_ptr<Slot[]> slots_;
};

// The longest key, and the longest other text, that are looked up in the cache.
constexpr std::size_t cached_key = 64;
constexpr std::size_t cached_text = 16;

PyObject* big_integer(std::string_view digits) {
    std::string text(digits);  // the call wants a terminated text
    return PyLong_FromString(text.c_str(), nullptr, 10);
}

// The reader's nesting limit bounds the recursion. `tracked` says whether the value is one the
// cyclic collector must watch (a list, or a dict holding one).
PyObject* build(json::Tape::Reader& r, TextCache& texts, bool& tracked) {
    using K = json::Tape::Kind;
    tracked = false;
    switch (r.next()) {
    case K::Null: Py_RETURN_NONE;
    case K::False: Py_RETURN_FALSE;
    case K::True: Py_RETURN_TRUE;
    case K::Unsigned: return PyLong_FromUnsignedLongLong(r.as_unsigned());
    case K::Signed: return PyLong_FromLongLong(r.as_signed());
    case K::Double: return PyFloat_FromDouble(r.as_double());
    case K::String: return texts.get(r.text(), cached_text);
    case K::BigInteger: return big_integer(r.text());
    case K::Array: {
        tracked = true;
        const auto n = static_cast<Py_ssize_t>(r.count());
        PyRef list = PyRef::steal(PyList_New(n));
        if (!list) return nullptr;
        bool item_tracked;
        for (Py_ssize_t i = 0; i < n; ++i) {
            PyObject* item = build(r, texts, item_tracked);
            if (!item) return nullptr;  // the list's empty slots are fine to free
            PyList_SetItem(list.get(), i, item);  // steals item
        }
        return list.release();
    }
    case K::Object: {
        const std::size_t n = r.count();
        PyRef dict = PyRef::steal(PyDict_New());
        if (!dict) return nullptr;
        bool value_tracked;
        for (std::size_t i = 0; i < n; ++i) {
            PyRef key = PyRef::steal(texts.get(r.key(), cached_key));
            if (!key) return nullptr;
            PyRef value = PyRef::steal(build(r, texts, value_tracked));
            tracked = tracked || value_tracked;
            // A repeated key keeps its first place and takes the later value, as json.loads does.
            if (!value || PyDict_SetItem(dict.get(), key.get(), value.get()) < 0) return nullptr;
        }
        // A dict of texts, numbers and such is left to itself, as the collector's first look
        // would leave it; the dict starts being watched again once a container goes into it.
        if (!tracked && PyObject_GC_IsTracked(dict.get())) PyObject_GC_UnTrack(dict.get());
        return dict.release();
    }
    }
    PyErr_SetString(PyExc_SystemError, "unknown token in a JSON tape");
    return nullptr;
}

// ---------------------------------------------------------------------------------------------
// Python values to a JSON value

PyObject* mapping_abc() {
    static PyObject* mapping = nullptr;  // strong, kept for good
    if (!mapping) {
        PyRef abc = PyRef::steal(PyImport_ImportModule("collections.abc"));
        if (!abc) return nullptr;
        mapping = PyObject_GetAttrString(abc.get(), "Mapping");
    }
    return mapping;
}

std::string utf8_of(PyObject* text) {
    PyRef bytes = PyRef::steal(PyUnicode_AsUTF8String(text));
    if (!bytes) {
        PyErr_Clear();
        return "?";
    }
    char* data = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_AsStringAndSize(bytes.get(), &data, &size) < 0) {
        PyErr_Clear();
        return "?";
    }
    return std::string(data, static_cast<std::size_t>(size));
}

std::string type_name(PyObject* o) {
    PyRef name = PyRef::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(o)), "__name__"));
    if (!name || !PyUnicode_Check(name.get())) {
        PyErr_Clear();
        return "object";
    }
    return utf8_of(name.get());
}

class VariablesReader {
public:
    explicit VariablesReader(const char* name) : name_(name) {}

    bool read(PyObject* o, json::Value& out, int depth) {
        if (PyUnicode_Check(o)) {
            std::string s;
            if (!text(o, s)) return false;
            out = json::Value(std::move(s));
            return true;
        }
        if (o == Py_None) {
            out = json::Value(nullptr);
            return true;
        }
        if (o == Py_True || o == Py_False) {
            out = json::Value(o == Py_True);
            return true;
        }
        if (PyLong_Check(o)) return integer(o, out);
        if (PyFloat_Check(o)) {
            double d = PyFloat_AsDouble(o);
            if (d == -1.0 && PyErr_Occurred()) return false;
            if (!std::isfinite(d)) {
                return fail(PyExc_ValueError, std::string(std::isnan(d) ? "NaN" : "infinity") + " is not JSON-compatible");
            }
            out = json::Value(d);
            return true;
        }
        if (PyDict_Check(o)) return dict(o, out, depth);
        if (PyList_Check(o) || PyTuple_Check(o)) return sequence(o, out, depth);
        PyObject* mapping = mapping_abc();
        if (!mapping) return false;
        int is_mapping = PyObject_IsInstance(o, mapping);
        if (is_mapping < 0) return false;
        if (is_mapping) return other_mapping(o, out, depth);
        return fail(PyExc_TypeError, type_name(o) + " is not JSON-compatible");
    }

    bool fail(PyObject* type, const std::string& what) {
        std::string message = name_;
        for (const Step& s : path_) {
            if (s.key) {
                PyRef repr = PyRef::steal(PyObject_Repr(s.key));
                if (!repr) PyErr_Clear();
                message += '[' + (repr ? utf8_of(repr.get()) : std::string("?")) + ']';
            } else {
                message += '[' + std::to_string(s.index) + ']';
            }
        }
        message += ": " + what;
        PyErr_SetString(type, message.c_str());
        return false;
    }

private:
    // One step of the way to the value being read: a key (borrowed) or an index.
    struct Step {
        PyObject* key;
        Py_ssize_t index;
    };

    bool text(PyObject* o, std::string& out) {
        PyRef bytes = PyRef::steal(PyUnicode_AsUTF8String(o));
        if (!bytes) {
            if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) return false;
            // The codec's error would quote the whole text: replaced, not chained.
            PyErr_Clear();
            return fail(PyExc_TypeError, "str with lone surrogates cannot be sent");
        }
        char* data = nullptr;
        Py_ssize_t size = 0;
        if (PyBytes_AsStringAndSize(bytes.get(), &data, &size) < 0) return false;
        out.assign(data, static_cast<std::size_t>(size));
        return true;
    }

    bool integer(PyObject* o, json::Value& out) {
        int overflow = 0;
        long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
        if (v == -1 && PyErr_Occurred()) return false;
        if (overflow == 0) {
            out = json::Value(static_cast<std::int64_t>(v));
            return true;
        }
        if (overflow > 0) {
            unsigned long long u = PyLong_AsUnsignedLongLong(o);
            if (!(u == static_cast<unsigned long long>(-1) && PyErr_Occurred())) {
                out = json::Value(static_cast<std::uint64_t>(u));
                return true;
            }
            PyErr_Clear();
        }
        return fail(PyExc_ValueError, "int outside 64 bits cannot be sent");
    }

    bool enter(int depth) {
        if (depth < max_variables_depth) return true;
        PyErr_Format(PyExc_ValueError, "%s: nested deeper than %d levels", name_, max_variables_depth);
        return false;
    }

    // A member: its key checked and written, its value read with the key on the path.
    bool member(PyObject* key, PyObject* value, std::vector<json::Member>& members, int depth) {
        if (!PyUnicode_Check(key)) return fail(PyExc_TypeError, "keys must be str, not " + type_name(key));
        std::string k;
        if (!text(key, k)) return false;
        path_.push_back(Step{key, 0});
        json::Value v;
        if (!read(value, v, depth + 1)) return false;
        path_.pop_back();
        members.push_back(json::Member{std::move(k), std::move(v)});
        return true;
    }

    bool dict(PyObject* o, json::Value& out, int depth) {
        if (!enter(depth)) return false;
        std::vector<json::Member> members;
        members.reserve(static_cast<std::size_t>(PyDict_Size(o)));
        Py_ssize_t at = 0;
        PyObject *key, *value;
        while (PyDict_Next(o, &at, &key, &value)) {
            // Held while read: reading may run Python code (a Mapping's methods).
            PyRef k = PyRef::borrow(key), v = PyRef::borrow(value);
            if (!member(k.get(), v.get(), members, depth)) return false;
        }
        out = json::Value(json::Object::from_members(std::move(members)));
        return true;
    }

    bool other_mapping(PyObject* o, json::Value& out, int depth) {
        if (!enter(depth)) return false;
        PyRef items = PyRef::steal(PyMapping_Items(o));
        if (!items) return false;
        std::vector<json::Member> members;
        Py_ssize_t n = PyList_Size(items.get());
        for (Py_ssize_t i = 0; i < n; ++i) {
            PyObject* item = PyList_GetItem(items.get(), i);  // borrowed; the list is ours
            if (!item || !PyTuple_Check(item) || PyTuple_Size(item) != 2) {
                return fail(PyExc_TypeError, type_name(o) + ".items() did not give pairs");
            }
            if (!member(PyTuple_GetItem(item, 0), PyTuple_GetItem(item, 1), members, depth)) return false;
        }
        out = json::Value(json::Object::from_members(std::move(members)));
        return true;
    }

    bool sequence(PyObject* o, json::Value& out, int depth) {
        if (!enter(depth)) return false;
        const bool list = PyList_Check(o);
        json::Array items;
        // A list may change size while read (reading may run Python code): its size is asked each time.
        for (Py_ssize_t i = 0; i < (list ? PyList_Size(o) : PyTuple_Size(o)); ++i) {
            PyRef item = PyRef::borrow(list ? PyList_GetItem(o, i) : PyTuple_GetItem(o, i));
            if (!item) return false;
            path_.push_back(Step{nullptr, i});
            json::Value v;
            if (!read(item.get(), v, depth + 1)) return false;
            path_.pop_back();
            items.push_back(std::move(v));
        }
        out = json::Value(std::move(items));
        return true;
    }

    const char* name_;
    std::vector<Step> path_;
};

// While a large reply is made, the cyclic garbage collector stays off: every few hundred new
// containers it would walk all of the young ones (and now and then everything), which costs
// more than making them, and nothing made here can form a cycle. No Python code runs meanwhile.
class CollectorPause {
public:
    CollectorPause() {
        if (!pause()) PyErr_Clear();  // the collector keeps running if it cannot be paused
    }
    ~CollectorPause() {
        if (!paused_) return;
        // An error being raised survives the call.
        PyObject *type, *value, *traceback;
        PyErr_Fetch(&type, &value, &traceback);
        PyRef done = PyRef::steal(PyObject_CallObject(enable_, nullptr));
        if (!done) PyErr_Clear();
        PyErr_Restore(type, value, traceback);
    }
    CollectorPause(const CollectorPause&) = delete;
    CollectorPause& operator=(const CollectorPause&) = delete;

private:
    bool pause() {
        if (!gc_) {
            PyRef gc = PyRef::steal(PyImport_ImportModule("gc"));
            if (!gc) return false;
            isenabled_ = PyObject_GetAttrString(gc.get(), "isenabled");
            disable_ = PyObject_GetAttrString(gc.get(), "disable");
            enable_ = PyObject_GetAttrString(gc.get(), "enable");
            if (!isenabled_ || !disable_ || !enable_) return false;
            gc_ = gc.release();
        }
        PyRef on = PyRef::steal(PyObject_CallObject(isenabled_, nullptr));
        if (!on) return false;
        if (on.get() != Py_True) return true;
        PyRef done = PyRef::steal(PyObject_CallObject(disable_, nullptr));
        if (!done) return false;
        paused_ = true;
        return true;
    }

    // Looked up once, kept for good (strong).
    static inline PyObject* gc_ = nullptr;
    static inline PyObject* isenabled_ = nullptr;
    static inline PyObject* disable_ = nullptr;
    static inline PyObject* enable_ = nullptr;
    bool paused_ = false;
};

// From these sizes on, a reply's texts are shared, and it is made with the collector paused.
constexpr std::size_t shared_texts_tape = 2048;
constexpr std::size_t large_tape = 64 * 1024;

}  // namespace

PyObject* tape_to_python(const json::Tape& tape) {
    if (tape.empty()) Py_RETURN_NONE;
    auto r = tape.reader();
    TextCache texts(tape.size() >= shared_texts_tape);
    bool tracked;
    if (tape.size() < large_tape) return build(r, texts, tracked);
    CollectorPause pause;
    return build(r, texts, tracked);
}

std::optional<json::Value> json_from_python(PyObject* mapping, const char* name) {
    VariablesReader reader(name);
    json::Value out;
    if (!PyDict_Check(mapping)) {
        PyObject* abc = mapping_abc();
        if (!abc) return std::nullopt;
        int is_mapping = PyObject_IsInstance(mapping, abc);
        if (is_mapping < 0) return std::nullopt;
        if (!is_mapping) {
            reader.fail(PyExc_TypeError, "must be a mapping or None, not " + type_name(mapping));
            return std::nullopt;
        }
    }
    if (!reader.read(mapping, out, 0)) return std::nullopt;
    return out;
}

}  // namespace pyhalcyx
