"""Bad input at the Python boundary: wrong arguments to every function and method, texts that
cannot be sent (lone surrogates), JSON texts that cannot be read, header injection through the
token, the description or the URL, and the token kept out of every record, exception and repr.
Whatever is refused is refused before anything is sent, and the connection stays usable."""

from __future__ import annotations

import asyncio
import json
import traceback
from collections.abc import AsyncIterator, Awaitable, Callable
from typing import Any

import pytest
import pytest_asyncio

import halcyx_remote
from faultproxy import CUT, DOWN, FaultProxy
from gateway import Gateway, Session

pytestmark = [pytest.mark.asyncio, pytest.mark.timeout(20)]

CLIENT_LOGGER = "halcyx_remote.client"
TOKEN = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJib3VuZGFyeSJ9.U2VjcmV0U2lnbmF0dXJlLTdmM2E5"
SECRET = TOKEN.rsplit(".", 1)[1]
SURROGATE = "\ud800"
HUGE = 8 << 20


@pytest_asyncio.fixture
async def proxy(gateway: Gateway) -> AsyncIterator[FaultProxy]:
    """A proxy in front of the gateway: its links show every TCP connection that was made."""
    async with FaultProxy.to_url(gateway.url) as p:
        yield p


async def _still_usable_and_nothing_was_sent(conn: halcyx_remote.Halcyx, session: Session) -> None:
    """The next call is the connection's first request (id 0) and is answered."""
    future = conn.query("{ next }")
    request = await session.request()
    assert (request.id, request.envelope["document"]) == (0, "{ next }")
    await session.reply(0, {"data": "next"})
    assert await future == '{"data":"next","errors":null}'
    assert len(session.requests) == 1


def _surrogate_message(function: str, argument: str) -> str:
    return f"{function}() argument '{argument}' must be valid Unicode text: lone surrogates cannot be sent"


# ---------------------------------------------------------------------------------------------
# Arguments of the methods

BAD_ARGUMENTS = [
    # query
    pytest.param("query", (), {}, None, id="query-nothing"),
    pytest.param("query", (None,), {}, None, id="query-document-none"),
    pytest.param("query", (1,), {}, None, id="query-document-int"),
    pytest.param("query", (["{ a }"],), {}, None, id="query-document-list"),
    pytest.param("query", ("{ a }", 1.5), {}, None, id="query-variables-float"),
    pytest.param("query", ("{ a }", None, None), {}, None, id="query-surplus"),
    pytest.param("query", ("{ a }",), {"document": "{ b }"}, None, id="query-document-twice"),
    pytest.param("query", (), {"document": "{ a }", "vars": "{}"}, None, id="query-unknown-keyword"),
    pytest.param("query", ("{ a" + SURROGATE + " }",), {}, _surrogate_message("query", "document"), id="query-document-surrogate"),
    pytest.param(
        "query", ("{ a }", '"\udfff"'), {}, _surrogate_message("query", "variables_json"), id="query-variables-surrogate"
    ),
    pytest.param(
        "query", ("{ a }" + " " * HUGE + SURROGATE,), {}, _surrogate_message("query", "document"),
        id="query-huge-document-surrogate-at-the-end",
    ),
    # query_system_info
    pytest.param("query_system_info", (None,), {}, None, id="info-surplus"),
    pytest.param("query_system_info", (), {"timeout": 1}, None, id="info-unknown-keyword"),
    # start_script, stop_script
    pytest.param("start_script", (), {}, None, id="start-nothing"),
    pytest.param("start_script", (None,), {}, None, id="start-none"),
    pytest.param("start_script", (b"/s",), {}, None, id="start-bytes"),
    pytest.param("start_script", (), {"script_path": 3}, None, id="start-keyword-int"),
    pytest.param("stop_script", ("/s",), {"script_path": "/s"}, None, id="stop-path-twice"),
    pytest.param("stop_script", ("/s", "/t"), {}, None, id="stop-surplus"),
    pytest.param("start_script", ("/s" + SURROGATE,), {}, _surrogate_message("start_script", "script_path"), id="start-surrogate"),
    pytest.param("stop_script", (SURROGATE,), {}, _surrogate_message("stop_script", "script_path"), id="stop-surrogate"),
    # post_message
    pytest.param("post_message", (), {}, None, id="post-nothing"),
    pytest.param("post_message", ("c",), {}, None, id="post-channel-only"),
    pytest.param("post_message", (None, "1"), {}, None, id="post-channel-none"),
    pytest.param("post_message", ("c", 1), {}, None, id="post-message-int"),
    pytest.param("post_message", ("c", b"1"), {}, None, id="post-message-bytes"),
    pytest.param("post_message", ("c", "1", "x"), {}, None, id="post-surplus"),
    pytest.param("post_message", ("c",), {"message": "1"}, None, id="post-unknown-keyword"),
    pytest.param("post_message", ("c" + SURROGATE, "1"), {}, _surrogate_message("post_message", "channel"), id="post-channel-surrogate"),
    pytest.param(
        "post_message", ("c", '"\udc00"'), {}, _surrogate_message("post_message", "message_json"),
        id="post-message-surrogate",
    ),
    # play_sequence
    pytest.param("play_sequence", (), {}, None, id="play-nothing"),
    pytest.param("play_sequence", (None,), {}, None, id="play-none"),
    pytest.param("play_sequence", (("/p",),), {}, None, id="play-tuple"),
    pytest.param("play_sequence", ("/p",), {"project": "/p"}, None, id="play-unknown-keyword"),
    pytest.param("play_sequence", ("/p" + SURROGATE,), {}, _surrogate_message("play_sequence", "project_path"), id="play-surrogate"),
]


@pytest.mark.parametrize(("method", "args", "kwargs", "message"), BAD_ARGUMENTS)
async def test_bad_arguments_raise_type_error_at_the_call_and_send_nothing(
    conn: halcyx_remote.Halcyx, session: Session, method: str, args: tuple[Any, ...], kwargs: dict[str, Any],
    message: str | None,
) -> None:
    with pytest.raises(TypeError) as raised:
        getattr(conn, method)(*args, **kwargs)
    if message is not None:
        assert str(raised.value) == message
        assert raised.value.__cause__ is None and raised.value.__context__ is None
    await _still_usable_and_nothing_was_sent(conn, session)


async def test_text_attribute_set_to_a_lone_surrogate_raises_type_error_and_keeps_its_value(
    conn: halcyx_remote.Halcyx, session: Session
) -> None:
    info = conn.query_system_info()
    await session.answer({"system": {"serial": "S", "version": "V", "name": "N"}})
    sequence = conn.play_sequence("/p")
    await session.answer({"playSequence": {"id": "seq"}})
    values = {"serial": await info, "name": info.result(), "id": await sequence}
    for attribute, value in values.items():
        before = getattr(value, attribute)
        with pytest.raises(TypeError) as raised:
            setattr(value, attribute, "x" + SURROGATE)
        assert str(raised.value) == "attribute value must be valid Unicode text: lone surrogates cannot be stored"
        assert getattr(value, attribute) == before


@pytest.mark.parametrize(
    ("argument", "value"),
    [("url", "ws://127.0.0.1:1/" + SURROGATE), ("auth_token", TOKEN + SURROGATE), ("description", "rig " + SURROGATE)],
)
async def test_connect_with_a_lone_surrogate_raises_type_error_and_connects_nowhere(
    gateway: Gateway, proxy: FaultProxy, argument: str, value: str
) -> None:
    arguments: dict[str, Any] = {"url": proxy.url(), "auth_token": TOKEN, "description": None, argument: value}
    with pytest.raises(TypeError) as raised:
        halcyx_remote.connect(**arguments)
    assert str(raised.value) == _surrogate_message("connect", argument)
    assert SECRET not in repr(raised.value)
    await asyncio.sleep(0.05)  # room for a wrongly started connection to show
    assert not proxy.links


@pytest.mark.parametrize(
    ("method", "make"),
    [
        pytest.param("query", lambda text: ("{ " + text + " }",), id="document"),
        pytest.param("query", lambda text: ("{ a }", json.dumps({"v": text})), id="variables"),
        pytest.param("start_script", lambda text: (text,), id="script-path"),
        pytest.param("post_message", lambda text: (text, json.dumps(text)), id="channel-and-message"),
        pytest.param("play_sequence", lambda text: (text,), id="project-path"),
    ],
)
@pytest.mark.parametrize(
    "text",
    [
        pytest.param("a\x00b", id="nul"),
        pytest.param("\x01\x1f\x7f\x85\u2028\u2029", id="controls-and-separators"),
        pytest.param("\ufeff\uffff\U0010ffff", id="bom-and-noncharacters"),
        pytest.param("é" * (HUGE // 2) + "😀", id="huge"),
    ],
)
async def test_any_valid_text_is_sent_intact(
    conn: halcyx_remote.Halcyx, session: Session, method: str, make: Callable[[str], tuple[str, ...]], text: str
) -> None:
    future = getattr(conn, method)(*make(text))
    request = await session.request()
    expected = {
        "start_script": {"input": {"action": "START", "path": text}},
        "post_message": {"input": {"channel": text, "message": text}},
        "play_sequence": {"input": {"projectPath": text}},
    }
    if method == "query":
        envelope = request.envelope
        assert (envelope["document"], envelope["variable_values"]) in [("{ " + text + " }", None), ("{ a }", {"v": text})]
    else:
        assert request.envelope["variable_values"] == expected[method]
    await session.reply(request.id, error="seen")
    with pytest.raises(halcyx_remote.HalcyxError, match="^seen$"):
        await future


# ---------------------------------------------------------------------------------------------
# JSON texts

DEEP = 128  # nesting levels accepted

BAD_JSON = [
    pytest.param("   ", "EOF while parsing a value at line 1 column 3", id="whitespace-only"),
    pytest.param("NaN", "expected value at line 1 column 1", id="nan"),
    pytest.param("-Infinity", "invalid number at line 1 column 2", id="minus-infinity"),
    pytest.param("{'a': 1}", "key must be a string at line 1 column 2", id="single-quotes"),
    pytest.param("{a: 1}", "key must be a string at line 1 column 2", id="bare-key"),
    pytest.param('{"a" 1}', "expected `:` at line 1 column 6", id="missing-colon"),
    pytest.param("// note\n1", "expected value at line 1 column 1", id="comment"),
    pytest.param("\ufeff{}", "expected value at line 1 column 1", id="byte-order-mark"),
    pytest.param("True", "expected value at line 1 column 1", id="python-literal"),
    pytest.param("nul", "EOF while parsing a value at line 1 column 3", id="broken-literal"),
    pytest.param('"abc', "EOF while parsing a string at line 1 column 4", id="open-string"),
    pytest.param('"a\nb"', "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3", id="raw-newline-in-string"),
    pytest.param('"\x00"', "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 2", id="raw-nul-in-string"),
    pytest.param('"\\x41"', "invalid escape at line 1 column 3", id="bad-escape"),
    pytest.param('"\\u12"', "invalid escape at line 1 column 6", id="short-unicode-escape"),
    pytest.param('"\\ud800"', "lone leading surrogate in hex escape at line 1 column 8", id="escaped-lone-surrogate"),
    pytest.param('"\\ud800\\u0041"', "lone leading surrogate in hex escape at line 1 column 10", id="escaped-surrogate-unpaired"),
    pytest.param("01", "trailing characters at line 1 column 2", id="leading-zero"),
    pytest.param("0x10", "trailing characters at line 1 column 2", id="hex"),
    pytest.param("+1", "expected value at line 1 column 1", id="plus-sign"),
    pytest.param("1.", "EOF while parsing a value at line 1 column 2", id="bare-point"),
    pytest.param("-1e400", "number out of range at line 1 column 6", id="number-out-of-range"),
    pytest.param("{} {}", "trailing characters at line 1 column 4", id="two-values"),
    pytest.param("[1]\x00", "trailing characters at line 1 column 4", id="nul-after-value"),
    pytest.param('{\n  "a": 1,\n}', "trailing comma at line 3 column 1", id="third-line"),
    pytest.param("[" * (DEEP + 1) + "]" * (DEEP + 1), f"recursion limit exceeded at line 1 column {DEEP + 1}", id="arrays-129-deep"),
    pytest.param(
        '{"a":' * (DEEP + 1) + "1" + "}" * (DEEP + 1), f"recursion limit exceeded at line 1 column {5 * DEEP + 1}",
        id="objects-129-deep",
    ),
    pytest.param("[" * 1_000_000, f"recursion limit exceeded at line 1 column {DEEP + 1}", id="million-open-brackets"),
    pytest.param("[" + "1," * (HUGE // 2) + "]", f"trailing comma at line 1 column {HUGE + 2}", id="huge"),
]


@pytest.mark.parametrize(("text", "message"), BAD_JSON)
async def test_unreadable_variables_json_raises_halcyx_error_at_the_call(
    conn: halcyx_remote.Halcyx, session: Session, text: str, message: str
) -> None:
    with pytest.raises(halcyx_remote.HalcyxError) as raised:
        conn.query("{ a }", text)
    assert str(raised.value) == message
    await _still_usable_and_nothing_was_sent(conn, session)


@pytest.mark.parametrize(("text", "message"), BAD_JSON)
async def test_unreadable_message_json_fails_the_future_without_taking_the_lock(
    conn: halcyx_remote.Halcyx, session: Session, text: str, message: str
) -> None:
    busy = conn.query("{ busy }")  # holds the lock until answered
    await session.request()
    with pytest.raises(halcyx_remote.HalcyxError) as raised:
        await conn.post_message("c", text)
    assert str(raised.value) == message
    await session.reply(0, {"data": None})
    await busy
    after = conn.query("{ after }")
    assert (await session.request()).id == 1
    await session.reply(1, {"data": None})
    await after


async def test_json_nested_to_the_limit_is_accepted_and_sent_whole(conn: halcyx_remote.Halcyx, session: Session) -> None:
    arrays = "[" * DEEP + "]" * DEEP
    objects = '{"a":' * (DEEP - 1) + "{}" + "}" * (DEEP - 1)
    query = conn.query("{ a }", arrays)
    request = await session.request()
    assert request.text.endswith('"variable_values":' + arrays + "}")
    await session.reply(request.id, {"data": None})
    await query
    post = conn.post_message("c", objects)
    request = await session.request()
    assert request.text.endswith('"message":' + objects + "}}}")
    await session.reply(request.id, {"data": None})
    await post


# ---------------------------------------------------------------------------------------------
# Header injection

INJECTED_TOKENS = [
    pytest.param(TOKEN + "\r\nX-Injected: 1", id="crlf-header"),
    pytest.param(TOKEN + "\r\n\r\nGET / HTTP/1.1", id="crlf-request"),
    pytest.param(TOKEN + "\n", id="trailing-lf"),
    pytest.param("\r" + TOKEN, id="leading-cr"),
    pytest.param(TOKEN[:10] + "\x0b" + TOKEN[10:], id="vertical-tab"),
    pytest.param(TOKEN[:10] + "\x0c" + TOKEN[10:], id="form-feed"),
    pytest.param(TOKEN[:10] + "\x00" + TOKEN[10:], id="nul"),
    pytest.param(TOKEN[:10] + "\x1b" + TOKEN[10:], id="escape"),
    pytest.param(TOKEN[:10] + "\x7f" + TOKEN[10:], id="del"),
]


@pytest.mark.parametrize("token", INJECTED_TOKENS)
async def test_token_with_control_characters_is_refused_before_any_connection(
    gateway: Gateway, proxy: FaultProxy, token: str
) -> None:
    with pytest.raises(halcyx_remote.HalcyxError) as raised:
        await halcyx_remote.connect(proxy.url(), token)
    assert str(raised.value) == "invalid auth token: a header value cannot hold control characters"
    assert not proxy.links


@pytest.mark.parametrize("description", ["rig\x7f", "\x7f", "a\x7f\r\nX-Injected: 1"])
async def test_description_with_del_is_refused_before_any_connection(
    gateway: Gateway, proxy: FaultProxy, description: str
) -> None:
    with pytest.raises(halcyx_remote.HalcyxError) as raised:
        await halcyx_remote.connect(proxy.url(), TOKEN, description)
    assert str(raised.value) == "invalid description: a header value cannot hold control characters"
    assert not proxy.links


async def test_description_with_line_breaks_travels_escaped_in_one_header(gateway: Gateway, proxy: FaultProxy) -> None:
    await halcyx_remote.connect(proxy.url(), TOKEN, "rig\r\nX-Injected: 1\x00")
    session = await gateway.session()
    assert "x-injected" not in session.headers
    assert session.header("x-halcyx-session-metadata") == (
        '{"session_type":"graphql","description":"rig\\r\\nX-Injected: 1\\u0000"}'
    )


@pytest.mark.parametrize(
    "path",
    [
        pytest.param("/gw\r\nX-Injected: 1", id="crlf-in-path"),
        pytest.param("/gw HTTP/1.1\r\nX-Injected: 1", id="request-line"),
        pytest.param("/?q=\n", id="lf-in-query"),
        pytest.param("/#f\r\n", id="crlf-in-fragment"),
        pytest.param("/a b", id="space"),
        pytest.param("/\x00", id="nul"),
        pytest.param("/\x7f", id="del"),
        pytest.param("\r\n/", id="crlf-after-port"),
    ],
)
async def test_url_that_would_break_the_request_line_is_refused_before_any_connection(
    gateway: Gateway, proxy: FaultProxy, path: str
) -> None:
    with pytest.raises(halcyx_remote.HalcyxError) as raised:
        await halcyx_remote.connect(proxy.url(path), TOKEN)
    assert str(raised.value) == "URL error: leftover"
    assert not proxy.links


@pytest.mark.parametrize("rest", [":1/", ":/x"])
async def test_url_with_two_ports_is_refused_before_any_connection(gateway: Gateway, proxy: FaultProxy, rest: str) -> None:
    with pytest.raises(halcyx_remote.HalcyxError) as raised:
        await halcyx_remote.connect(proxy.url(rest), TOKEN)
    assert str(raised.value).startswith("URL error: ")
    assert not proxy.links


# ---------------------------------------------------------------------------------------------
# The token is never shown


class Shown:
    """Every text the module showed: exceptions (message, repr, arguments, chained causes,
    formatted traceback) and reprs; log records are added from caplog at the end."""

    def __init__(self) -> None:
        self.texts: list[str] = []

    def exception(self, e: BaseException) -> None:
        self.texts += [str(e), repr(e), repr(e.args), "".join(traceback.format_exception(type(e), e, e.__traceback__))]

    async def failure(self, future: Awaitable[Any]) -> str:
        try:
            await future
        except (halcyx_remote.HalcyxError, TypeError) as e:
            self.exception(e)
            return str(e)
        raise AssertionError("no failure")

    def call(self, call: Callable[[], Any]) -> None:
        try:
            call()
        except (halcyx_remote.HalcyxError, TypeError) as e:
            self.exception(e)
            return
        raise AssertionError("no failure")


async def _calls_and_replies(gateway: Gateway, proxy: FaultProxy, token: str, shown: Shown) -> None:
    conn = await halcyx_remote.connect(gateway.url, token, "rig")
    shown.texts.append(repr(conn))
    session = await gateway.session()
    assert session.header("x-halcyx-token") == token and session.requests == []
    outcomes: list[tuple[asyncio.Future[Any], dict[str, Any]]] = [
        (conn.query("{ a }", '{"k": [1]}'), {"data": {"a": 1}}),
        (conn.query_system_info(), {"data": {"system": {"serial": "S", "version": "V"}}}),
        (conn.post_message("c", "[1]"), {"data": None}),
        (conn.play_sequence("/p"), {"data": None, "errors": [{"message": "no such project"}]}),
    ]
    for future, body in outcomes:
        request = await session.request()
        assert request.envelope["auth_token"] == token  # the gateway gets it, and only the gateway
        await session.reply(request.id, body)
        try:
            shown.texts.append(repr(await future))
        except halcyx_remote.HalcyxError as e:
            shown.exception(e)
    cancelled = conn.start_script("/s")
    await session.request()
    cancelled.cancel()
    await asyncio.sleep(0)
    await session.reply(4, error="late")
    failing = conn.stop_script("/s")
    await session.reply((await session.request()).id, error="denied")
    await shown.failure(failing)
    shown.call(lambda: conn.query("{ a }", "{bad"))
    await shown.failure(conn.post_message("c", "{bad"))
    waiting = conn.query("{ z }")
    await session.request()
    await session.reply(99, {"data": 1})  # an unknown id ends the session
    await shown.failure(waiting)
    await shown.failure(conn.query("{ after }"))


async def _refused_upgrade(gateway: Gateway, proxy: FaultProxy, token: str, shown: Shown) -> None:
    gateway.reject_with = 401
    assert await shown.failure(halcyx_remote.connect(gateway.url, token)) == "Communication error: HTTP error: 401 Unauthorized"


async def _handshake_cut(gateway: Gateway, proxy: FaultProxy, token: str, shown: Shown) -> None:
    proxy.arm_next(DOWN, 0, CUT)
    await shown.failure(halcyx_remote.connect(proxy.url(), token))


async def _session_closed(gateway: Gateway, proxy: FaultProxy, token: str, shown: Shown) -> None:
    conn = await halcyx_remote.connect(gateway.url, token)
    session = await gateway.session()
    waiting = conn.query("{ a }")
    await session.request()
    await session.close(1008, "policy violation")
    await shown.failure(waiting)
    await shown.failure(conn.query_system_info())


async def _cancelled_connect(gateway: Gateway, proxy: FaultProxy, token: str, shown: Shown) -> None:
    gateway.upgrade_gate = asyncio.Event()
    future = halcyx_remote.connect(gateway.url, token)
    while not gateway.upgrades:
        await asyncio.sleep(0.01)
    future.cancel()
    await asyncio.sleep(0.05)
    gateway.upgrade_gate.set()
    with pytest.raises(asyncio.CancelledError):
        await future


async def _refused_texts(gateway: Gateway, proxy: FaultProxy, token: str, shown: Shown) -> None:
    await shown.failure(halcyx_remote.connect(gateway.url, token + "\r\nX: 1"))
    await shown.failure(halcyx_remote.connect(gateway.url, token, "\x7f"))
    shown.call(lambda: halcyx_remote.connect(gateway.url, token + SURROGATE))
    shown.call(lambda: halcyx_remote.connect(gateway.url, token, 5))  # type: ignore[arg-type]


@pytest.mark.every_python
@pytest.mark.parametrize(
    "token",
    [
        pytest.param(TOKEN, id="plain"),
        # Characters the envelope's JSON escapes: the hidden span must cover the escaped form.
        pytest.param(f'{TOKEN}"\\\t é😀\u2028', id="json-escaped"),
    ],
)
@pytest.mark.parametrize(
    "scenario",
    [
        pytest.param(_calls_and_replies, id="calls-replies-errors-cancellation-unknown-id"),
        pytest.param(_refused_upgrade, id="refused-upgrade"),
        pytest.param(_handshake_cut, id="handshake-cut"),
        pytest.param(_session_closed, id="session-closed"),
        pytest.param(_cancelled_connect, id="cancelled-connect"),
        pytest.param(_refused_texts, id="refused-token-and-description"),
    ],
)
async def test_token_never_appears_in_records_exceptions_or_reprs(
    gateway: Gateway, proxy: FaultProxy, caplog: pytest.LogCaptureFixture, capfd: pytest.CaptureFixture[str],
    token: str, scenario: Callable[[Gateway, FaultProxy, str, Shown], Awaitable[None]],
) -> None:
    caplog.set_level(1)
    shown = Shown()
    await scenario(gateway, proxy, token, shown)
    await asyncio.sleep(0.05)  # records still on their way from the network threads
    records = [r for r in caplog.records if r.name.startswith("halcyx_remote")]
    texts = shown.texts + [r.getMessage() for r in records] + [repr(r.args) for r in records]
    captured = capfd.readouterr()
    texts += [captured.out, captured.err]
    for text in texts:
        assert SECRET not in text, text
    if scenario is _calls_and_replies:
        sent = [r.getMessage() for r in records if r.getMessage().startswith("Sending message: ")]
        assert len(sent) == 7 and all('\\"auth_token\\":\\"<redacted>\\",\\"request_id\\":' in t for t in sent)
