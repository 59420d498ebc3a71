"""HalcyxError as a program meets it: the kind and text of every failure the module raises, the
GraphQL errors it carries, instances made by other code, and pickling across processes."""

from __future__ import annotations

import concurrent.futures
import copy
import multiprocessing
import pickle
import re
import socket
from collections.abc import Awaitable, Callable
from typing import Any

import pytest

import halcyx_remote
from gateway import TOKEN, Gateway

HalcyxError = halcyx_remote.HalcyxError
Call = Callable[[halcyx_remote.Halcyx], Awaitable[Any]]

NOT_FOUND = {
    "message": "Script not found: /s",
    "locations": [{"line": 2, "column": 5}],
    "path": ["manuallyTriggerScript", 0],
    "extensions": {"code": "NOT_FOUND", "n": [1, 2.5, None, True], "deep": {"b": "x", "a": {}}},
}
NOT_FOUND_TEXT = (
    'GraphQL errors: [Error { message: "Script not found: /s", locations: Some([Location { line: 2, column: 5 }]), '
    'path: Some([Key("manuallyTriggerScript"), Index(0)]), extensions: Some({"code": String("NOT_FOUND"), '
    '"deep": Object {"a": Object {}, "b": String("x")}, "n": Array [Number(1), Number(2.5), Null, Bool(true)]}) }]'
)
# The display text escapes what a terminal would hide or reorder; the list keeps the text.
BIDI = {"message": "evil \u202etxt.exe\u2066 \u00a0done"}
BIDI_TEXT = (
    'GraphQL errors: [Error { message: "evil \\u{202e}txt.exe\\u{2066} \\u{a0}done", locations: None, '
    "path: None, extensions: None }]"
)


# A refused upgrade's reason phrase as a gateway may word it (bytes past 0x7f are allowed there):
# a reordering mark and a C1 control, escaped in the error text.
REFUSAL_REASON = "Unauthorized \u202etoken\u0085"
REFUSAL_REASON_TEXT = "Unauthorized \\u{202e}token\\u{85}"


def refusing_url(gateway: Gateway) -> str:
    gateway.reject_with = 401
    gateway.reject_reason = REFUSAL_REASON
    return gateway.url


def as_sent(error: dict[str, Any]) -> dict[str, Any]:
    """An error as graphql_errors lists it: every member present, absent ones None."""
    return {"message": None, "locations": None, "path": None, "extensions": None, **error}


def _closed_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return int(s.getsockname()[1])


async def connect_to(url: str, token: str = TOKEN) -> None:
    await halcyx_remote.connect(url, token)


async def replied(gateway: Gateway, call: Call, body: Any = None, **reply: Any) -> None:
    """Makes the call on a new connection; the gateway answers it with `body` (a GraphQL
    response) or with the reply members given."""
    conn = await halcyx_remote.connect(gateway.url, TOKEN)
    session = await gateway.session()
    future = call(conn)
    request = await session.request()
    if body is not None:
        reply["data"] = body
    await session.reply(request.id, **reply)
    await future


async def closed_while_waiting(gateway: Gateway) -> None:
    conn = await halcyx_remote.connect(gateway.url, TOKEN)
    session = await gateway.session()
    future = conn.query_system_info()
    await session.request()
    await session.close(1000, "bye")
    await future


async def called_after_the_session_ended(gateway: Gateway) -> None:
    conn = await halcyx_remote.connect(gateway.url, TOKEN)
    session = await gateway.session()
    waiting = conn.query("{ a }")
    await session.request()
    await session.close(1000, "bye")
    with pytest.raises(HalcyxError, match="^unknown: no response$"):
        await waiting
    await conn.start_script("/s")


async def bad_variables(gateway: Gateway) -> None:
    conn = await halcyx_remote.connect(gateway.url, TOKEN)
    conn.query("{ a }", "{")  # raises at the call


async def bad_message(gateway: Gateway) -> None:
    conn = await halcyx_remote.connect(gateway.url, TOKEN)
    await conn.post_message("c", "x")


def system_info(c: halcyx_remote.Halcyx) -> Awaitable[Any]:
    return c.query_system_info()


def start(c: halcyx_remote.Halcyx) -> Awaitable[Any]:
    return c.start_script("/s")


def play(c: halcyx_remote.Halcyx) -> Awaitable[Any]:
    return c.play_sequence("/p")


def post(c: halcyx_remote.Halcyx) -> Awaitable[Any]:
    return c.post_message("c", "1")


Scenario = Callable[[Gateway], Awaitable[None]]
CASES = [
    # kind, text (a regular expression when it starts with ^), GraphQL errors, what fails
    pytest.param(
        "communication", "^Communication error: .*refused.*$", None,
        lambda gw: connect_to(f"ws://127.0.0.1:{_closed_port()}/"), id="connection-refused",
    ),
    pytest.param("generic", "^URL error: .+$", None, lambda gw: connect_to("not a url"), id="unparsable-url"),
    pytest.param(
        "generic", "Communication error: URL error: URL scheme not supported", None,
        lambda gw: connect_to("wss://127.0.0.1:1/"), id="scheme",
    ),
    pytest.param(
        "generic", "Communication error: URL error: No host name in the URL", None,
        lambda gw: connect_to("ws:/gateway"), id="no-host",
    ),
    pytest.param(
        "generic", "invalid auth token: a header value cannot hold control characters", None,
        lambda gw: connect_to(gw.url, "a\nb"), id="token-newline",
    ),
    pytest.param(
        "generic",
        "URL error: credentials in the URL (user:password@) are not supported; the session authenticates with "
        "auth_token",
        None, lambda gw: connect_to(gw.url.replace("ws://", "ws://user:secret@")), id="credentials-in-url",
    ),
    pytest.param(
        "communication", "Communication error: HTTP error: 401 " + REFUSAL_REASON_TEXT, None,
        lambda gw: connect_to(refusing_url(gw)), id="http-reason-escaped",
    ),
    pytest.param(
        "graphql", NOT_FOUND_TEXT, [NOT_FOUND],
        lambda gw: replied(gw, system_info, {"data": {"system": {"serial": "S", "version": "V"}}, "errors": [NOT_FOUND]}),
        id="errors-beside-data",
    ),
    # What a gateway sends for a missing script, project or system: the field null, and why.
    pytest.param(
        "graphql", NOT_FOUND_TEXT, [NOT_FOUND],
        lambda gw: replied(gw, start, {"data": {"manuallyTriggerScript": None}, "errors": [NOT_FOUND]}),
        id="field-null-with-errors-start-script",
    ),
    pytest.param(
        "graphql",
        'GraphQL errors: [Error { message: "no project", locations: None, path: Some([Key("playSequence")]), '
        "extensions: None }]",
        [{"message": "no project", "path": ["playSequence"]}],
        lambda gw: replied(
            gw, play, {"data": {"playSequence": None}, "errors": [{"message": "no project", "path": ["playSequence"]}]}
        ),
        id="field-null-with-errors-play-sequence",
    ),
    pytest.param(
        "graphql", BIDI_TEXT, [BIDI],
        lambda gw: replied(gw, system_info, {"data": {"system": None}, "errors": [BIDI]}),
        id="field-null-with-errors-system-info",
    ),
    pytest.param(
        "graphql", "GraphQL errors: []", [],
        lambda gw: replied(gw, post, {"data": {"postMessage": True}, "errors": []}),
        id="empty-error-list",
    ),
    pytest.param(
        "decode", "message decode error, reason: invalid type: null, expected struct PlaySequencePlaySequence", None,
        lambda gw: replied(gw, play, {"data": {"playSequence": None}}), id="field-null-without-errors",
    ),
    pytest.param(
        "decode", "message decode error, reason: invalid type: null, expected struct PlaySequencePlaySequence", None,
        lambda gw: replied(gw, play, {"data": {"playSequence": None}, "errors": []}), id="field-null-no-error-in-list",
    ),
    pytest.param(
        "no_data", "GraphQL response contained no data", None,
        lambda gw: replied(gw, system_info, {"data": None}), id="no-data",
    ),
    pytest.param(
        "no_data", "GraphQL response contained no script object", None,
        lambda gw: replied(gw, start, {"data": {"manuallyTriggerScript": {"script": None}}}), id="no-script",
    ),
    pytest.param("gateway", "boom", None, lambda gw: replied(gw, play, error="boom"), id="gateway-error"),
    # The gateway's own text, escaped as its other texts are: no line, escape sequence, bell or
    # reordering mark of its making reaches a log or a terminal.
    pytest.param(
        "gateway", 'two\\nlines \\u{1b}[31mred\\u{7} "q" \\\\ \\u{202e}gnp.exe', None,
        lambda gw: replied(gw, play, error='two\nlines \x1b[31mred\x07 "q" \\ \u202egnp.exe'), id="gateway-error-escaped",
    ),
    pytest.param("no_response", "unknown: no response", None, lambda gw: replied(gw, play), id="empty-reply"),
    pytest.param("no_response", "unknown: no response", None, closed_while_waiting, id="closed-while-waiting"),
    pytest.param(
        "session_lost", "message sending error, reason: send failed because receiver is gone", None,
        called_after_the_session_ended, id="session-already-ended",
    ),
    pytest.param("json", "EOF while parsing an object at line 1 column 1", None, bad_variables, id="query-variables"),
    pytest.param("json", "expected value at line 1 column 1", None, bad_message, id="post-message"),
]


@pytest.mark.asyncio
@pytest.mark.timeout(15)
@pytest.mark.parametrize(("kind", "text", "graphql_errors", "scenario"), CASES)
async def test_every_failure_has_its_kind_text_and_graphql_errors(
    gateway: Gateway, kind: str, text: str, graphql_errors: list[dict[str, Any]] | None, scenario: Scenario
) -> None:
    with pytest.raises(HalcyxError) as raised:
        await scenario(gateway)
    error = raised.value
    if text.startswith("^"):
        assert re.fullmatch(text[1:-1], str(error)), str(error)
    else:
        assert str(error) == text
    assert error.args == (str(error),)
    assert error.kind == kind
    expected = None if graphql_errors is None else [as_sent(e) for e in graphql_errors]
    assert error.graphql_errors == expected


def test_instances_made_by_other_code_have_no_kind() -> None:
    error = HalcyxError("x")
    assert (error.kind, error.graphql_errors, error.data, error.args) == (None, None, None, ("x",))
    assert (error.http_status, error.http_body) == (None, None)
    # The class offers these names, and nothing else beyond what every exception type has.
    plain = type("Plain", (Exception,), {})
    assert set(vars(HalcyxError)) - set(vars(plain)) == {"kind", "graphql_errors", "data", "http_status", "http_body"}
    assert (HalcyxError.__module__, HalcyxError.__qualname__) == ("halcyx", "HalcyxError")


def _raised_by_the_module() -> HalcyxError:
    error = HalcyxError("GraphQL errors: [...]")
    error.kind = "graphql"
    error.graphql_errors = [as_sent(NOT_FOUND)]
    return error


@pytest.mark.asyncio
@pytest.mark.timeout(15)
async def test_a_raised_error_survives_pickling_and_copying(gateway: Gateway) -> None:
    with pytest.raises(HalcyxError) as raised:
        await replied(gateway, start, {"data": {"manuallyTriggerScript": None}, "errors": [NOT_FOUND]})
    error = raised.value
    error.context = "while starting /s"  # type: ignore[attr-defined]
    copies = [pickle.loads(pickle.dumps(error, protocol)) for protocol in range(pickle.HIGHEST_PROTOCOL + 1)]
    copies += [copy.copy(error), copy.deepcopy(error)]
    for other in copies:
        assert type(other) is HalcyxError
        assert (other.args, other.kind, other.graphql_errors) == (error.args, "graphql", [as_sent(NOT_FOUND)])
        assert other.context == "while starting /s"  # type: ignore[attr-defined]
    made = pickle.loads(pickle.dumps(HalcyxError("x")))
    assert (made.args, made.kind, made.graphql_errors) == (("x",), None, None)


@pytest.mark.timeout(120)
def test_a_process_pool_hands_the_error_back() -> None:
    # A fresh interpreter (spawn) reads the error, raises it, and the pool sends it back.
    data = pickle.dumps(_raised_by_the_module())
    context = multiprocessing.get_context("spawn")
    with concurrent.futures.ProcessPoolExecutor(1, mp_context=context) as pool:
        future = pool.submit(exec, "import pickle\nraise pickle.loads(data)", {"data": data})
        error = future.exception(timeout=90)
    assert type(error) is HalcyxError
    assert (error.args, error.kind, error.graphql_errors) == (
        ("GraphQL errors: [...]",), "graphql", [as_sent(NOT_FOUND)]
    )
