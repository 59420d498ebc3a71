// Sorted-object bookkeeping for the JSON value.
#include "json/value.hpp"

#include <algorithm>

namespace halcyx::json {

namespace {
// Compares a member with a bare key, so lower_bound can search without building a std::string.
auto key_less = [](const Member& m, std::string_view key) { return m.key < key; };
}

Object Object::from_members(std::vector<Member> members) {
    Object o;
    auto less = [](const Member& a, const Member& b) { return a.key < b.key; };
    if (members.size() <= 16) {
        // Small objects, the usual case: a stable insertion sort, without the merge sort's buffer.
        for (std::size_t i = 1; i < members.size(); ++i) {
            // Members already in order cost one comparison each.
            if (!less(members[i], members[i - 1])) continue;
            Member m = std::move(members[i]);
            std::size_t j = i;
            // The comparison is strict, so equal keys never pass each other and repeats stay in
            // arrival order.
            for (; j > 0 && less(m, members[j - 1]); --j) members[j] = std::move(members[j - 1]);
            members[j] = std::move(m);
        }
    } else if (!std::is_sorted(members.begin(), members.end(), less)) {
        std::stable_sort(members.begin(), members.end(), less);
    }
    // Stable order puts repeats of a key in arrival order: keep the last one of each run.
    std::vector<std::string> repeated;
    std::size_t out = 0;
    for (std::size_t i = 0; i < members.size(); ++i) {
        // Repeats are adjacent after the sort. Arrival [b:1, a:2, b:3] sorts to [a:2, b:1, b:3];
        // then b:3 overwrites b:1, leaving [a:2, b:3] with "b" listed as repeated.
        if (out > 0 && members[out - 1].key == members[i].key) {
            // Checking only the last entry suffices because all repeats of one key come in one
            // run, so each key is listed once.
            if (repeated.empty() || repeated.back() != members[i].key) {
                repeated.push_back(members[i].key);
            }
            members[out - 1].value = std::move(members[i].value);
        } else {
            if (out != i) members[out] = std::move(members[i]);
            ++out;
        }
    }
    members.resize(out);
    o.members_ = std::move(members);
    // Stays null when nothing repeated; copies of the object share the one list.
    if (!repeated.empty()) {
        o.repeated_ = std::make_shared<const std::vector<std::string>>(std::move(repeated));
    }
    return o;
}

const Value* Object::find(std::string_view key) const {
    auto it = std::lower_bound(members_.begin(), members_.end(), key, key_less);
    return it != members_.end() && it->key == key ? &it->value : nullptr;
}

Value* Object::find(std::string_view key) {
    return const_cast<Value*>(std::as_const(*this).find(key));
}

// Leaves the record of repeated keys untouched.
Value& Object::insert_or_assign(std::string key, Value value) {
    auto it = std::lower_bound(members_.begin(), members_.end(), key, key_less);
    if (it != members_.end() && it->key == key) {
        it->value = std::move(value);
        return it->value;
    }
    return members_.insert(it, Member{std::move(key), std::move(value)})->value;
}

// A linear search, over the repeated keys only.
bool Object::was_repeated(std::string_view key) const {
    return repeated_ && std::find(repeated_->begin(), repeated_->end(), key) != repeated_->end();
}

}  // namespace halcyx::json
