"""Halcyx.start_script, stop_script and post_message."""

from __future__ import annotations

import asyncio
from typing import Any

import pytest

import halcyx_remote
from gateway import MANUALLY_TRIGGER_SCRIPT, POST_MESSAGE, Raw, Session, envelope

pytestmark = [pytest.mark.asyncio, pytest.mark.timeout(10), pytest.mark.both_apis]

PATH = " /scripts/lights é \"1\".js\n"  # sent as given: nothing trimmed or checked


def running(status: Any = "RUNNING") -> dict[str, Any]:
    return {"manuallyTriggerScript": {"script": {"status": status}}}


@pytest.mark.parametrize(
    ("method", "action"), [("start_script", "START"), ("stop_script", "STOP")]
)
async def test_trigger_sends_its_action_and_the_path_as_given(
    conn: halcyx_remote.Halcyx, session: Session, method: str, action: str
) -> None:
    future = getattr(conn, method)(script_path=PATH)
    request = await session.request()
    assert len(MANUALLY_TRIGGER_SCRIPT.encode()) == 159
    assert request.text == envelope(0, MANUALLY_TRIGGER_SCRIPT, {"input": {"action": action, "path": PATH}})
    await session.reply(0, {"data": running()})
    assert type(await future).__name__ == "Script"


@pytest.mark.parametrize(
    "data",
    [
        pytest.param(running("RUNNING"), id="running"),
        pytest.param(running("LOADED"), id="loaded"),
        pytest.param(running("ERROR"), id="error"),
        pytest.param(running("running"), id="other-text"),
        pytest.param(running(None), id="status-null"),
        pytest.param({"manuallyTriggerScript": {"script": {}, "extra": 1}}, id="status-missing"),
    ],
)
async def test_any_reported_status_gives_an_empty_script(
    conn: halcyx_remote.Halcyx, session: Session, data: dict[str, Any]
) -> None:
    future = conn.start_script("/s")
    await session.answer(data)
    script = await future
    assert [name for name in dir(script) if not name.startswith("__")] == []
    with pytest.raises(AttributeError):
        script.status  # noqa: B018


@pytest.mark.parametrize(
    ("body", "message"),
    [
        pytest.param({"data": None}, "GraphQL response contained no data", id="no-data"),
        pytest.param(
            {"data": {"manuallyTriggerScript": {"script": None}}},
            "GraphQL response contained no script object",
            id="script-null",
        ),
        pytest.param(
            {"data": {"manuallyTriggerScript": {}}}, "GraphQL response contained no script object", id="script-missing"
        ),
        pytest.param(
            {"data": {"manually_trigger_script": {"script": {"status": "RUNNING"}}}},
            "message decode error, reason: missing field `manuallyTriggerScript`",
            id="snake-case-member",
        ),
        pytest.param(
            {"data": running(5)},
            "message decode error, reason: invalid type: integer `5`, expected a string",
            id="status-number",
        ),
        pytest.param(
            {"data": running(), "errors": [{"message": "denied"}]},
            'GraphQL errors: [Error { message: "denied", locations: None, path: None, extensions: None }]',
            id="errors-beat-data",
        ),
    ],
)
async def test_unusable_trigger_replies_fail(
    conn: halcyx_remote.Halcyx, session: Session, body: dict[str, Any], message: str
) -> None:
    future = conn.stop_script("/s")
    await session.reply((await session.request()).id, body)
    with pytest.raises(halcyx_remote.HalcyxError) as raised:
        await future
    assert str(raised.value) == message


@pytest.mark.parametrize(
    ("message_json", "sent"),
    [
        pytest.param(' {"b": 1, "a": [1, {"d": 2, "c": 3}]} ', Raw('{"a":[1,{"c":3,"d":2}],"b":1}'), id="object"),
        pytest.param("[1,2]", Raw("[1,2]"), id="array"),
        pytest.param("-3.25e1", Raw("-32.5"), id="number"),
        pytest.param('"hi \\u00e9"', Raw('"hi é"'), id="string"),
        pytest.param("null", Raw("null"), id="null"),
        pytest.param('{"a":1,"a":2}', Raw('{"a":2}'), id="repeated-member"),
    ],
)
async def test_post_message_sends_the_message_as_json_value(
    conn: halcyx_remote.Halcyx, session: Session, message_json: str, sent: Raw
) -> None:
    future = conn.post_message("lobby \"é\"", message_json)
    request = await session.request()
    assert len(POST_MESSAGE.encode()) == 82
    expected = envelope(0, POST_MESSAGE, Raw('{"input":{"channel":"lobby \\"é\\"","message":' + sent.text + "}}"))
    assert request.text == expected
    await session.reply(0, {"data": {"postMessage": True}})
    assert await future is None


@pytest.mark.parametrize(
    ("body", "outcome"),
    [
        pytest.param({"data": {"postMessage": True, "other": [1]}}, None, id="object"),
        pytest.param({"data": None}, None, id="data-null"),
        pytest.param({}, None, id="empty"),
        pytest.param(
            {"data": "done"},
            "message decode error, reason: invalid type: string \"done\", expected struct ResponseData",
            id="data-string",
        ),
        pytest.param(
            {"data": None, "errors": [{"message": "no channel", "path": ["postMessage"]}]},
            'GraphQL errors: [Error { message: "no channel", locations: None, path: Some([Key("postMessage")]), '
            "extensions: None }]",
            id="errors",
        ),
    ],
)
async def test_post_message_outcomes(
    conn: halcyx_remote.Halcyx, session: Session, body: dict[str, Any], outcome: str | None
) -> None:
    future = conn.post_message("c", "1")
    await session.reply((await session.request()).id, body)
    if outcome is None:
        assert await future is None
    else:
        with pytest.raises(halcyx_remote.HalcyxError) as raised:
            await future
        assert str(raised.value) == outcome


@pytest.mark.parametrize(
    ("message_json", "error"),
    [
        pytest.param("{", "EOF while parsing an object at line 1 column 1", id="open-object"),
        pytest.param("", "EOF while parsing a value at line 1 column 0", id="empty"),
        pytest.param("x", "expected value at line 1 column 1", id="word"),
    ],
)
async def test_bad_message_json_fails_when_awaited_without_waiting_or_sending(
    conn: halcyx_remote.Halcyx, session: Session, message_json: str, error: str
) -> None:
    busy = conn.start_script("/busy")  # holds the connection's lock until answered
    assert (await session.request()).id == 0
    future = conn.post_message("c", message_json)
    assert isinstance(future, asyncio.Future)
    with pytest.raises(halcyx_remote.HalcyxError) as raised:
        await future  # it does not queue behind the busy call
    assert str(raised.value) == error
    await session.reply(0, {"data": running()})
    await busy
    after = conn.query("{ a }")
    assert (await session.request()).id == 1  # nothing was sent for the bad message
    await session.reply(1, {})
    await after


@pytest.mark.parametrize(
    ("method", "args", "kwargs"),
    [
        pytest.param("start_script", (), {}, id="start-nothing"),
        pytest.param("start_script", (None,), {}, id="start-none"),
        pytest.param("stop_script", (b"/s",), {}, id="stop-bytes"),
        pytest.param("stop_script", ("/s", "/t"), {}, id="stop-surplus"),
        pytest.param("start_script", (), {"path": "/s"}, id="start-unknown-keyword"),
        pytest.param("post_message", ("c",), {}, id="post-no-message"),
        pytest.param("post_message", ("c", {"a": 1}), {}, id="post-dict"),
        pytest.param("post_message", ("c", None), {}, id="post-none"),
        pytest.param("post_message", (1, "1"), {}, id="post-channel-int"),
        pytest.param("post_message", (), {"channel": "c", "message": "1"}, id="post-unknown-keyword"),
    ],
)
async def test_binding_errors(
    conn: halcyx_remote.Halcyx, method: str, args: tuple[Any, ...], kwargs: dict[str, Any]
) -> None:
    with pytest.raises(TypeError):
        getattr(conn, method)(*args, **kwargs)


async def test_post_message_by_keyword(conn: halcyx_remote.Halcyx, session: Session) -> None:
    future = conn.post_message(channel="c", message_json="true")
    assert (await session.request()).envelope["variable_values"] == {"input": {"channel": "c", "message": True}}
    await session.reply(0, {"data": None})
    assert await future is None
