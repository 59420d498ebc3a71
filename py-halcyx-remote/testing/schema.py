"""The GraphQL schema of the simulated remote system, and how a document is run against
a `World` with graphql-core.

`prepare` parses and validates a document and tells which operation and field paths it
selects (what the fault switches are aimed at); `execute` then runs it and returns the
standard GraphQL response object (data, errors, extensions) that the gateway puts into the
"data" member of its reply envelope. `run` does both.
"""

from __future__ import annotations

import dataclasses
import functools
import math
from collections.abc import Callable, Iterator
from typing import TYPE_CHECKING, Any, Optional, TypeVar, Union

from graphql import (
    ConstValueNode,
    DocumentNode,
    FieldNode,
    FragmentDefinitionNode,
    FragmentSpreadNode,
    InlineFragmentNode,
    SelectionSetNode,
    GraphQLError,
    GraphQLObjectType,
    GraphQLResolveInfo,
    GraphQLScalarType,
    GraphQLSchema,
    OperationDefinitionNode,
    build_schema,
    execute_sync,
    get_operation_ast,
    parse,
    validate,
    value_from_ast_untyped,
)

from .faults import Failure, Faults
from .world import (
    PlayingSequence,
    PostedMessage,
    Project,
    Script,
    ScriptAction,
    World,
    WorldError,
)

SDL = '''\
"""Any JSON value: object, array, string, number, boolean or null."""
scalar JSON

type System {
  serial: String!
  version: String!
  name: String
}

enum ScriptStatus {
  LOADED
  RUNNING
  ERROR
}

type Script {
  path: String!
  status: ScriptStatus!
}

type Project {
  path: String!
  title: String!
}

type PlayingSequence {
  id: ID!
  projectPath: String!
}

type PostedMessage {
  channel: String!
  message: JSON
}

type Query {
  system: System!
  scripts: [Script!]!
  "Fails with NOT_FOUND when no script has this path."
  script(path: String!): Script
  projects: [Project!]!
  "Sequences started by playSequence, oldest first."
  sequences: [PlayingSequence!]!
  "Channels that have had a message posted on them."
  channels: [String!]!
  "Messages posted on the channel, oldest first."
  messages(channel: String!): [PostedMessage!]!
}

enum ScriptTriggerAction {
  START
  STOP
}

input ScriptTriggerInput {
  action: ScriptTriggerAction!
  path: String!
}

type ScriptTriggerPayload {
  script: Script
}

input PlaySequenceInput {
  projectPath: String!
}

input PostMessageInput {
  channel: String!
  "Nullable, so that JSON null is a message like any other."
  message: JSON
}

type Mutation {
  "Starting makes a script RUNNING (ERROR if it fails), stopping makes it LOADED."
  manuallyTriggerScript(input: ScriptTriggerInput!): ScriptTriggerPayload
  playSequence(input: PlaySequenceInput!): PlayingSequence
  "Returns true once the message is posted; the result carries nothing else."
  postMessage(input: PostMessageInput!): Boolean
}
'''

Resolver = TypeVar("Resolver", bound=Callable[..., Any])
if TYPE_CHECKING:
    # Every resolver gets the world it works on as the execution context.
    Info = GraphQLResolveInfo[World]


def _world_errors_as_graphql(resolver: Resolver) -> Resolver:
    """Raise refusals of the world as GraphQL errors carrying their code.

    graphql-core adds the locations and the path of the failing field.
    """

    @functools.wraps(resolver)
    def wrapper(*args: Any, **kwargs: Any) -> Any:
        try:
            return resolver(*args, **kwargs)
        except WorldError as error:
            raise GraphQLError(str(error), extensions={"code": error.code}) from error

    return wrapper  # type: ignore[return-value]


def _script(script: Script) -> dict[str, Any]:
    return {"path": script.path, "status": script.status.value}


def _project(project: Project) -> dict[str, Any]:
    return {"path": project.path, "title": project.title}


def _sequence(sequence: PlayingSequence) -> dict[str, Any]:
    return {"id": sequence.id, "projectPath": sequence.project_path}


def _message(posted: PostedMessage) -> dict[str, Any]:
    return {"channel": posted.channel, "message": posted.message}


def _resolve_system(_root: None, info: Info) -> dict[str, Any]:
    return dataclasses.asdict(info.context.system)


def _resolve_scripts(_root: None, info: Info) -> list[dict[str, Any]]:
    return [_script(s) for s in info.context.scripts]


@_world_errors_as_graphql
def _resolve_script(_root: None, info: Info, path: str) -> dict[str, Any]:
    return _script(info.context.script(path))


def _resolve_projects(_root: None, info: Info) -> list[dict[str, Any]]:
    return [_project(p) for p in info.context.projects]


def _resolve_sequences(_root: None, info: Info) -> list[dict[str, Any]]:
    return [_sequence(s) for s in info.context.sequences]


def _resolve_channels(_root: None, info: Info) -> list[str]:
    return info.context.channels


def _resolve_messages(_root: None, info: Info, channel: str) -> list[dict[str, Any]]:
    return [_message(m) for m in info.context.messages(channel)]


@_world_errors_as_graphql
def _resolve_trigger_script(_root: None, info: Info, input: dict[str, Any]) -> dict[str, Any]:
    action = ScriptAction(input["action"])
    return {"script": _script(info.context.trigger_script(input["path"], action))}


@_world_errors_as_graphql
def _resolve_play_sequence(_root: None, info: Info, input: dict[str, Any]) -> dict[str, Any]:
    return _sequence(info.context.play_sequence(input["projectPath"]))


@_world_errors_as_graphql
def _resolve_post_message(_root: None, info: Info, input: dict[str, Any]) -> bool:
    # An omitted message is read as JSON null, like an explicit null.
    info.context.post_message(input["channel"], input.get("message"))
    return True


_RESOLVERS: dict[str, dict[str, Callable[..., Any]]] = {
    "Query": {
        "system": _resolve_system,
        "scripts": _resolve_scripts,
        "script": _resolve_script,
        "projects": _resolve_projects,
        "sequences": _resolve_sequences,
        "channels": _resolve_channels,
        "messages": _resolve_messages,
    },
    "Mutation": {
        "manuallyTriggerScript": _resolve_trigger_script,
        "playSequence": _resolve_play_sequence,
        "postMessage": _resolve_post_message,
    },
}


def _json_value(value: Any) -> Any:
    """`value` unchanged, once it is known to hold only finite numbers.

    A float literal like 1e400 reads as infinity, which no JSON text can carry back.
    """
    if isinstance(value, float) and not math.isfinite(value):
        raise ValueError("JSON cannot carry an infinite number")
    if isinstance(value, dict):
        for item in value.values():
            _json_value(item)
    elif isinstance(value, list):
        for item in value:
            _json_value(item)
    return value


def _json_literal(node: ConstValueNode) -> Any:
    return _json_value(value_from_ast_untyped(node))


def _build() -> GraphQLSchema:
    schema = build_schema(SDL)
    # Values of the JSON scalar pass through unchanged, in and out; null never reaches
    # these functions, since graphql-core handles it for every nullable position.
    json_type = schema.get_type("JSON")
    assert isinstance(json_type, GraphQLScalarType)
    # graphql-core 3.3 names the two hooks coerce_*, 3.2 parse_*.
    json_type.coerce_input_value = json_type.parse_value = _json_value  # type: ignore[attr-defined,method-assign,assignment,unused-ignore]
    json_type.coerce_input_literal = json_type.parse_literal = _json_literal  # type: ignore[attr-defined,method-assign,assignment,unused-ignore]
    for type_name, resolvers in _RESOLVERS.items():
        object_type = schema.get_type(type_name)
        assert isinstance(object_type, GraphQLObjectType)
        for field_name, resolver in resolvers.items():
            object_type.fields[field_name].resolve = resolver
    return schema


SCHEMA = _build()


@dataclasses.dataclass(frozen=True)
class Outcome:
    """What running one document produced."""

    # The GraphQL response object: "data" and/or "errors", maybe "extensions".
    response: dict[str, Any]
    # "query BasicSystemInfo", "mutation (anonymous)", or None when the document does
    # not parse or holds several operations (the envelope names none to pick).
    operation: Optional[str]


@dataclasses.dataclass(frozen=True)
class Prepared:
    """A parsed document: valid (`ast` set) or refused (`errors` set)."""

    ast: Optional[DocumentNode]
    errors: list[GraphQLError]
    # As in Outcome.
    operation: Optional[str]
    # The operation's own name ("BasicSystemInfo"), None when anonymous or unknown.
    operation_name: Optional[str]
    # Every field path the operation selects, as "a.b" with response keys.
    paths: tuple[str, ...]


def _describe(operation: OperationDefinitionNode | None) -> str | None:
    if operation is None:
        return None
    name = operation.name.value if operation.name else "(anonymous)"
    return f"{operation.operation.value} {name}"


def _request_errors(errors: list[GraphQLError]) -> dict[str, Any]:
    # Errors raised before execution begins leave "data" out entirely, as the GraphQL
    # response format asks; a null "data" would claim execution had started.
    return {"errors": [error.formatted for error in errors]}


def _selected_paths(
    selections: SelectionSetNode | None,
    fragments: dict[str, FragmentDefinitionNode],
    prefix: str,
    seen: frozenset[str] = frozenset(),
) -> Iterator[str]:
    for selection in selections.selections if selections else ():
        if isinstance(selection, FieldNode):
            key = (selection.alias or selection.name).value
            path = f"{prefix}{key}"
            yield path
            yield from _selected_paths(selection.selection_set, fragments, path + ".", seen)
        elif isinstance(selection, InlineFragmentNode):
            yield from _selected_paths(selection.selection_set, fragments, prefix, seen)
        elif isinstance(selection, FragmentSpreadNode):
            name = selection.name.value
            # A cycle of fragments is a validation error; stop here rather than recurse.
            if name in fragments and name not in seen:
                yield from _selected_paths(
                    fragments[name].selection_set, fragments, prefix, seen | {name}
                )


def prepare(document: str) -> Prepared:
    try:
        ast = parse(document)
    except GraphQLError as error:
        return Prepared(None, [error], None, None, ())
    definition = get_operation_ast(ast)
    operation = _describe(definition)
    name = definition.name.value if definition is not None and definition.name else None
    errors = validate(SCHEMA, ast)
    if errors:
        return Prepared(None, errors, operation, name, ())
    fragments = {
        d.name.value: d for d in ast.definitions if isinstance(d, FragmentDefinitionNode)
    }
    paths = tuple(_selected_paths(definition.selection_set, fragments, "")) if definition else ()
    return Prepared(ast, [], operation, name, paths)


def _graphql_error(failure: Failure) -> GraphQLError:
    return GraphQLError(failure.message, extensions={"code": failure.code})


def _failing_fields(faults: Faults) -> Callable[..., Any]:
    """Middleware that answers the fields a failure is aimed at with that failure."""

    def middleware(next_: Callable[..., Any], root: Any, info: Info, **args: Any) -> Any:
        path = ".".join(str(key) for key in info.path.as_list() if isinstance(key, str))
        failure = faults.failure_at(path)
        if failure is not None:
            raise _graphql_error(failure)
        return next_(root, info, **args)

    return middleware


def execute(
    prepared: Prepared, world: World, variables: Any, faults: Union[Faults, None] = None
) -> Outcome:
    """Run a prepared document against `world`; variables other than a JSON object mean
    none. The failures among `faults` answer their operation or fields."""
    if prepared.ast is None:
        return Outcome(_request_errors(prepared.errors), prepared.operation)
    if faults is not None:
        failure = faults.failure_for_operation(prepared.operation_name) or faults.failure_everywhere()
        if failure is not None:
            return Outcome({"errors": [_graphql_error(failure).formatted]}, prepared.operation)
    fields_fail = faults is not None and any(t.path is not None for t in faults.failures)
    result = execute_sync(
        SCHEMA,
        prepared.ast,
        context_value=world,
        variable_values=variables if isinstance(variables, dict) else None,
        middleware=[_failing_fields(faults)] if fields_fail and faults is not None else None,
    )
    # Field errors always carry a path; errors without one (bad variables, no operation
    # to run) stopped the request before execution.
    if result.data is None and result.errors and all(e.path is None for e in result.errors):
        return Outcome(_request_errors(result.errors), prepared.operation)
    return Outcome(dict(result.formatted), prepared.operation)


def run(world: World, document: str, variables: Any) -> Outcome:
    """Run `document` against `world`; variables other than a JSON object mean none."""
    return execute(prepare(document), world, variables)
