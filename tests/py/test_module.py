"""The module itself: its contents and types, connect's argument binding, its failures, the
refusal to work without a running loop, and the refusal of a second initialisation."""

from __future__ import annotations

import asyncio
import importlib.metadata
import re
import socket
import subprocess
import sys
import textwrap
import weakref
from pathlib import Path

import pytest

import halcyx_remote
from gateway import TOKEN, Gateway, Session

pytestmark = pytest.mark.every_python

METADATA = "x-halcyx-session-metadata"

CONNECT_DOC = (
    "Connects to the given remote Halcyx system using an unencrypted WebSocket.\n\nArguments:\n"
    "  - url: The URL to connect to in the form ws://xxx.xxx.xxx.xxx:1234\n"
    "  - auth_token: JWT authentication token\nReturns: Halcyx\n"
    "Raises: HalcyxError if unable to connect"
)


def test_module_holds_connect_the_class_the_exception_and_the_blocking_submodule() -> None:
    public = {name for name in vars(halcyx_remote) if not name.startswith("__")}
    # The pure-Python testing kit becomes an attribute once something imports it; _handoff is
    # the benchmark's probe of the hand-off, not part of the API.
    assert public - {"testing", "_handoff"} == {"connect", "Halcyx", "HalcyxError", "sync"}
    # The module is the package's __init__, so that halcyx_remote.testing ships beside it.
    assert halcyx_remote.__name__ == halcyx_remote.__spec__.name == "halcyx_remote"
    assert Path(halcyx_remote.__file__).name.startswith("__init__.")
    assert halcyx_remote.__path__ == [str(Path(halcyx_remote.__file__).parent)]
    assert halcyx_remote.__doc__ == "Functions and classes for interacting with a remote Halcyx system."
    assert halcyx_remote.connect.__doc__ == CONNECT_DOC
    assert halcyx_remote.connect.__module__ == "halcyx_remote"


def test_version_is_the_installed_distributions() -> None:
    assert halcyx_remote.__version__ == importlib.metadata.version("halcyx_remote")


def test_halcyx_error_is_a_plain_exception_of_module_halcyx() -> None:
    error = halcyx_remote.HalcyxError
    assert (error.__module__, error.__name__) == ("halcyx", "HalcyxError")
    assert error.__bases__ == (Exception,)
    assert error.__doc__ is None
    instance = error("unknown: no response")
    assert str(instance) == "unknown: no response"
    assert instance.args == ("unknown: no response",)


def test_halcyx_class_cannot_be_made_or_subclassed_from_python() -> None:
    cls = halcyx_remote.Halcyx
    assert (cls.__name__, cls.__module__, cls.__doc__) == ("Halcyx", "builtins", "A remote Halcyx system")
    with pytest.raises(TypeError, match="^No constructor defined$"):
        cls()
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})
    methods = {name for name in vars(cls) if not name.startswith("__")}
    assert methods == {
        "query", "query_data", "query_system_info", "start_script", "stop_script", "post_message", "play_sequence",
        # the connection's lifecycle, beside __aenter__ and __aexit__
        "close", "closed", "close_code", "close_reason",
    }
    assert cls.query.__doc__ == (
        "Executes a GraphQL document supplied by the client, returning any\n"
        "response as a JSON encoded object."
    )


@pytest.mark.asyncio
@pytest.mark.timeout(10)
async def test_connection_object_has_no_state_of_its_own(conn: halcyx_remote.Halcyx) -> None:
    with pytest.raises(AttributeError):
        conn.inner  # noqa: B018
    with pytest.raises(AttributeError):
        conn.extra = 1  # type: ignore[attr-defined]
    with pytest.raises(TypeError):
        weakref.ref(conn)
    assert conn == conn and conn != object()
    assert hash(conn) == object.__hash__(conn)


@pytest.mark.parametrize(
    ("args", "kwargs"),
    [
        pytest.param((), {}, id="nothing"),
        pytest.param(("ws://127.0.0.1:1/",), {}, id="url-only"),
        pytest.param(("ws://127.0.0.1:1/", TOKEN, None, "extra"), {}, id="surplus"),
        pytest.param(("ws://127.0.0.1:1/", TOKEN), {"session": "x"}, id="unknown-keyword"),
        pytest.param(("ws://127.0.0.1:1/",), {"url": "ws://127.0.0.1:1/", "auth_token": TOKEN}, id="url-twice"),
        pytest.param((b"ws://127.0.0.1:1/", TOKEN), {}, id="url-bytes"),
        pytest.param(("ws://127.0.0.1:1/", None), {}, id="token-none"),
        pytest.param(("ws://127.0.0.1:1/", TOKEN, 5), {}, id="description-int"),
        pytest.param(("ws://127.0.0.1:1/", TOKEN), {"description": b"rig"}, id="description-bytes"),
    ],
)
def test_connect_binding_errors_are_type_errors_raised_before_anything_else(
    args: tuple[object, ...], kwargs: dict[str, object]
) -> None:
    # No loop runs here: binding comes first, so it is TypeError and not RuntimeError.
    with pytest.raises(TypeError):
        halcyx_remote.connect(*args, **kwargs)


def test_connect_without_a_running_loop_raises_runtime_error() -> None:
    with pytest.raises(RuntimeError, match="no running event loop"):
        halcyx_remote.connect("ws://127.0.0.1:1/", TOKEN)



@pytest.mark.parametrize(
    ("call", "metadata"),
    [
        pytest.param(lambda url: halcyx_remote.connect(url, TOKEN), '{"session_type":"graphql"}', id="two-args"),
        pytest.param(
            lambda url: halcyx_remote.connect(url, TOKEN, None), '{"session_type":"graphql"}', id="none"
        ),
        pytest.param(
            lambda url: halcyx_remote.connect(url=url, auth_token=TOKEN, description=None),
            '{"session_type":"graphql"}',
            id="keywords",
        ),
        pytest.param(
            lambda url: halcyx_remote.connect(url, TOKEN, ""),
            '{"session_type":"graphql","description":""}',
            id="empty",
        ),
        pytest.param(
            lambda url: halcyx_remote.connect(url, TOKEN, description='bench "rig"\n\tcafé 😀'),
            '{"session_type":"graphql","description":"bench \\"rig\\"\\n\\tcafé 😀"}',
            id="escapes-and-utf8",
        ),
    ],
)
@pytest.mark.asyncio
@pytest.mark.timeout(10)
async def test_upgrade_request_carries_token_and_session_metadata(
    gateway: Gateway, call: object, metadata: str
) -> None:
    conn = await call(gateway.url)  # type: ignore[operator]
    assert isinstance(conn, halcyx_remote.Halcyx)
    session = await gateway.session()
    assert session.header("x-halcyx-token") == TOKEN
    assert session.header(METADATA) == metadata
    assert session.ws.request is not None and session.ws.request.path == "/gateway"
    assert "sec-websocket-protocol" not in session.headers
    # connect sends nothing of its own: the first envelope is the first request, id 0.
    future = conn.query("{ a }")
    assert (await session.request()).id == 0
    future.cancel()


@pytest.mark.asyncio
@pytest.mark.timeout(10)
async def test_token_with_a_tab_is_sent_verbatim(gateway: Gateway) -> None:
    await halcyx_remote.connect(gateway.url, "a\tb")
    session = await gateway.session()
    assert session.header("x-halcyx-token") == "a\tb"


def _free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return int(s.getsockname()[1])


@pytest.mark.parametrize(
    ("url", "message"),
    [
        # The text of an unparsable URL is the WebSocket client's own, without a prefix.
        pytest.param("not a url", r"URL error: .+", id="unparsable"),
        pytest.param("http://127.0.0.1:1/", "Communication error: URL error: URL scheme not supported", id="http"),
        pytest.param("wss://127.0.0.1:1/", "Communication error: URL error: URL scheme not supported", id="wss"),
        pytest.param("ws:/gateway", "Communication error: URL error: No host name in the URL", id="no-host"),
    ],
)
@pytest.mark.asyncio
@pytest.mark.timeout(10)
async def test_unusable_urls_fail_the_awaited_future(strict_loop: object, url: str, message: str) -> None:
    future = halcyx_remote.connect(url, TOKEN)
    assert isinstance(future, asyncio.Future)
    with pytest.raises(halcyx_remote.HalcyxError) as raised:
        await future
    assert re.fullmatch(message, str(raised.value))


@pytest.mark.parametrize("scheme", ["WS", "Ws", "wS"])
@pytest.mark.asyncio
@pytest.mark.timeout(10)
async def test_the_scheme_may_be_written_in_any_case(gateway: Gateway, scheme: str) -> None:
    conn = await halcyx_remote.connect(scheme + gateway.url[2:], TOKEN)
    session = await gateway.session()
    future = conn.query("{ a }")
    await session.answer(1)
    assert await future == '{"data":1,"errors":null}'
    assert session.ws.request is not None and session.ws.request.path == "/gateway"


@pytest.mark.asyncio
@pytest.mark.timeout(10)
async def test_refused_connection_is_a_communication_error(strict_loop: object) -> None:
    with pytest.raises(halcyx_remote.HalcyxError, match="^Communication error: .*refused"):
        await halcyx_remote.connect(f"ws://127.0.0.1:{_free_port()}/", TOKEN)


@pytest.mark.asyncio
@pytest.mark.timeout(10)
async def test_rejected_upgrade_is_a_communication_error(gateway: Gateway) -> None:
    gateway.reject_with = 401
    with pytest.raises(halcyx_remote.HalcyxError) as raised:
        await halcyx_remote.connect(gateway.url, TOKEN)
    assert str(raised.value) == "Communication error: HTTP error: 401 Unauthorized"
    assert len(gateway.upgrades) == 1 and not gateway.sessions


@pytest.mark.parametrize(
    ("token", "description"),
    [
        pytest.param("abc\ndef", None, id="token-newline"),
        pytest.param("abc\rdef", None, id="token-cr"),
        pytest.param("abc\x00def", None, id="token-nul"),
        pytest.param("abc\x1fdef", None, id="token-unit-separator"),
        pytest.param("abc\x7fdef", None, id="token-del"),
        pytest.param(TOKEN, "rig\x7f", id="description-del"),
    ],
)
@pytest.mark.asyncio
@pytest.mark.timeout(10)
async def test_texts_that_cannot_be_header_values_are_refused_before_connecting(
    gateway: Gateway, token: str, description: str | None
) -> None:
    with pytest.raises(halcyx_remote.HalcyxError) as raised:
        await halcyx_remote.connect(gateway.url, token, description)
    assert "abc" not in str(raised.value) and TOKEN not in str(raised.value)
    assert not gateway.upgrades


@pytest.mark.asyncio
@pytest.mark.timeout(10)
async def test_calls_from_a_thread_without_loop_raise_runtime_error_and_send_nothing(
    gateway: Gateway, conn: halcyx_remote.Halcyx, session: Session
) -> None:
    calls = [
        lambda: halcyx_remote.connect(gateway.url, TOKEN),
        lambda: conn.query("{ a }"),
        lambda: conn.query_system_info(),
        lambda: conn.start_script("/s"),
        lambda: conn.stop_script("/s"),
        lambda: conn.post_message("c", "1"),
        lambda: conn.play_sequence("/p"),
    ]
    for call in calls:
        with pytest.raises(RuntimeError, match="no running event loop"):
            await asyncio.to_thread(call)
    future = conn.query("{ first }")
    request = await session.request()
    assert (request.id, request.envelope["document"]) == (0, "{ first }")
    await session.reply(0, {"data": None})
    await future
    assert len(gateway.upgrades) == 1


@pytest.mark.asyncio
@pytest.mark.timeout(10)
async def test_connect_starts_at_the_call_and_an_unawaited_session_closes_when_released(
    gateway: Gateway,
) -> None:
    future = halcyx_remote.connect(gateway.url, TOKEN)
    session = await gateway.session()  # the session opens without anyone awaiting
    while not future.done():
        await asyncio.sleep(0.01)
    assert isinstance(future.result(), halcyx_remote.Halcyx)
    del future
    await session.ended.wait()


@pytest.mark.asyncio
@pytest.mark.timeout(10)
async def test_connect_cancelled_during_the_handshake_leaves_no_session(gateway: Gateway) -> None:
    gateway.upgrade_gate = asyncio.Event()
    future = halcyx_remote.connect(gateway.url, TOKEN)
    while not gateway.upgrades:
        await asyncio.sleep(0.01)
    future.cancel()
    await asyncio.sleep(0.05)  # let the cancellation reach the work before the upgrade is let through
    gateway.upgrade_gate.set()
    with pytest.raises(asyncio.CancelledError):
        await future
    if gateway.sessions:  # the upgrade went through after all: the client must have let go
        await gateway.sessions[0].ended.wait()


_SECOND_INIT = textwrap.dedent(
    """
    import sys
    import halcyx_remote
    first = halcyx_remote
    {how}
    """
)


@pytest.mark.parametrize(
    "how",
    [
        pytest.param(
            "del sys.modules['halcyx_remote']\nimport halcyx_remote",
            id="reimport",
        ),
        pytest.param(
            "import _xxsubinterpreters as interpreters\n"
            "interpreters.run_string(interpreters.create(), 'import halcyx_remote')",
            id="subinterpreter",
        ),
    ],
)
def test_second_initialisation_in_one_process_is_refused(how: str) -> None:
    if "subinterpreters" in how:
        pytest.importorskip("_xxsubinterpreters")
    done = subprocess.run(
        [sys.executable, "-c", _SECOND_INIT.format(how=how)], capture_output=True, text=True, timeout=30
    )
    assert done.returncode == 1, (done.stdout, done.stderr)
    assert "ImportError" in done.stderr, done.stderr
