// Texts of the script enumerations.
#include "graphql/mutations/manually_trigger_script.hpp"

namespace halcyx::graphql::mutations::manually_trigger_script {

// Matching is exact and case-sensitive: "STOP" gives Kind::STOP, while "stop" gives Other holding
// "stop", so an unknown text survives a round trip through to_json_string.
ScriptTriggerAction ScriptTriggerAction::from_json_string(std::string s) {
    if (s == "START") return {Kind::START, {}};
    if (s == "STOP") return {Kind::STOP, {}};
    return {Kind::Other, std::move(s)};
}

std::string_view ScriptTriggerAction::to_json_string() const {
    switch (kind) {
    case Kind::START: return "START";
    case Kind::STOP: return "STOP";
    case Kind::Other: break;
    }
    // For Other the view points into this object's other string, so it stays valid only while the
    // object lives and is not changed.
    return other;
}

// Same rule as for the action: "RUNNING" maps to RUNNING, and any other text is kept in Other.
ScriptStatus ScriptStatus::from_json_string(std::string s) {
    if (s == "ERROR") return {Kind::ERROR, {}};
    if (s == "LOADED") return {Kind::LOADED, {}};
    if (s == "RUNNING") return {Kind::RUNNING, {}};
    return {Kind::Other, std::move(s)};
}

std::string_view ScriptStatus::to_json_string() const {
    switch (kind) {
    case Kind::ERROR: return "ERROR";
    case Kind::LOADED: return "LOADED";
    case Kind::RUNNING: return "RUNNING";
    case Kind::Other: break;
    }
    return other;
}

}  // namespace halcyx::graphql::mutations::manually_trigger_script
