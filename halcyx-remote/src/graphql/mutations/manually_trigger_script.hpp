// The mutation that starts or stops a script.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>

#include "graphql.hpp"

namespace halcyx::graphql::mutations {

namespace manually_trigger_script {

// What to do with a script; Other is sent as its text, unchecked.
struct ScriptTriggerAction {
    // The default is START with an empty other; other is read only when kind is Other.
    enum class Kind { START, STOP, Other } kind = Kind::START;
    std::string other;

    static ScriptTriggerAction from_json_string(std::string s);
    std::string_view to_json_string() const;
};

// The action and script path the mutation sends, under the JSON keys action and path.
struct ScriptTriggerInput {
    ScriptTriggerAction action;
    std::string path;

    static constexpr std::string_view record_name = "ScriptTriggerInput";
    static constexpr auto fields() {
        return std::tuple{json::field("action", &ScriptTriggerInput::action),
                          json::field("path", &ScriptTriggerInput::path)};
    }
};

// The document declares one variable, $input of type ScriptTriggerInput!, so the variables object
// is {"input": {...}} with this record inside.
struct Variables {
    ScriptTriggerInput input;

    static constexpr std::string_view record_name = "Variables";
    static constexpr auto fields() { return std::tuple{json::field("input", &Variables::input)}; }
};

// A script's state as the remote system reports it; any other text is kept in Other.
struct ScriptStatus {
    // Defaults to ERROR; other holds the received text only for Kind::Other.
    enum class Kind { ERROR, LOADED, RUNNING, Other } kind = Kind::ERROR;
    std::string other;

    static ScriptStatus from_json_string(std::string s);
    std::string_view to_json_string() const;
};

// status is optional, so a script object without a status, or with a null one, still reads.
struct TriggeredScript {
    std::optional<ScriptStatus> status;

    static constexpr std::string_view record_name = "ManuallyTriggerScriptManuallyTriggerScriptScript";
    static constexpr auto fields() {
        return std::tuple{json::field("status", &TriggeredScript::status)};
    }
};

struct TriggerResult {
    // Optional: a null script reads as empty here, and script_of then fails with a no-data error.
    std::optional<TriggeredScript> script;

    static constexpr std::string_view record_name = "ManuallyTriggerScriptManuallyTriggerScript";
    static constexpr auto fields() {
        return std::tuple{json::field("script", &TriggerResult::script)};
    }
};

// Not optional: the key manuallyTriggerScript must hold an object, so a null there does not fit
// and decode_response falls back on the reply's errors.
struct ResponseData {
    TriggerResult manually_trigger_script;

    static constexpr std::string_view record_name = "ResponseData";
    static constexpr auto fields() {
        return std::tuple{json::field("manuallyTriggerScript", &ResponseData::manually_trigger_script)};
    }
};

}  // namespace manually_trigger_script

struct ManuallyTriggerScript {
    using Variables = manually_trigger_script::Variables;
    using ResponseData = manually_trigger_script::ResponseData;

    // Selects only the script's status, the one field TriggeredScript reads.
    static constexpr std::string_view document =
        "mutation ManuallyTriggerScript($input: ScriptTriggerInput!) {\n    manuallyTriggerScript(input: $input) "
        "{\n        script {\n            status\n        }\n    }\n}\n";
};

}  // namespace halcyx::graphql::mutations
