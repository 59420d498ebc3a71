"""Tests of the gateway simulator (halcyx_remote.testing), driven over real sockets with the
websockets client, as the C++ client would drive it."""

from __future__ import annotations

import asyncio
import contextlib
import json
import logging
import os
import signal
import sys
import time
from collections.abc import AsyncIterator
from pathlib import Path
from typing import Any

import jwt
import pytest
import pytest_asyncio
from websockets.asyncio.client import ClientConnection, connect
from websockets.exceptions import ConnectionClosed, InvalidStatus

import halcyx_remote

REPO = Path(__file__).resolve().parents[2]
from halcyx_remote.testing import DEFAULT_SECRET, SECRET_ENV, Simulator  # noqa: E402

pytestmark = [pytest.mark.asyncio, pytest.mark.timeout(10)]

SECRET = "test-secret-that-is-long-enough-for-hs256"
METADATA = '{"session_type":"graphql"}'

# The four documents exactly as the client sends them, shared with the module's tests.
from gateway import BASIC_SYSTEM_INFO, MANUALLY_TRIGGER_SCRIPT, PLAY_SEQUENCE, POST_MESSAGE  # noqa: E402

SCRIPTS = "{ scripts { path status } }"
SEQUENCES = "{ sequences { id projectPath } }"
MESSAGES = "query ($channel: String!) { messages(channel: $channel) { channel message } }"


def trigger(action: str, path: str) -> dict[str, Any]:
    return {"input": {"action": action, "path": path}}


class Gateway:
    """One open session, speaking envelopes the way the client does."""

    def __init__(self, ws: ClientConnection, token: str) -> None:
        self.ws = ws
        self.token = token
        self._next_id = 0

    async def send(self, document: str, variables: Any = None, /, **overrides: Any) -> int:
        envelope = {
            "type": "graphql",
            "auth_token": self.token,
            "request_id": self._next_id,
            "document": document,
            "variable_values": variables,
        }
        envelope.update(overrides)
        self._next_id += 1
        await self.ws.send(json.dumps(envelope, separators=(",", ":")))
        return int(envelope["request_id"])

    async def reply(self) -> dict[str, Any]:
        text = await self.ws.recv()
        assert isinstance(text, str), "replies are text messages"
        reply: dict[str, Any] = json.loads(text)
        return reply

    async def request(
        self, document: str, variables: Any = None, /, **overrides: Any
    ) -> dict[str, Any]:
        """The whole reply envelope, checked to answer this request."""
        request_id = await self.send(document, variables, **overrides)
        reply = await self.reply()
        assert reply["type"] == "graphql_response"
        assert reply["request_id"] == request_id
        return reply

    async def data(self, document: str, variables: Any = None) -> Any:
        """The GraphQL data of a request that must succeed without errors."""
        reply = await self.request(document, variables)
        assert reply["error"] is None
        assert "errors" not in reply["data"], reply["data"]
        return reply["data"]["data"]


def headers(token: str | None, metadata: str | None = METADATA) -> dict[str, str]:
    result = {}
    if token is not None:
        result["x-halcyx-token"] = token
    if metadata is not None:
        result["x-halcyx-session-metadata"] = metadata
    return result


@contextlib.asynccontextmanager
async def session(
    sim: Simulator, token: str | None = None, metadata: str = METADATA
) -> AsyncIterator[Gateway]:
    token = token if token is not None else sim.token("tester")
    async with connect(sim.url, additional_headers=headers(token, metadata)) as ws:
        yield Gateway(ws, token)


class _ErrorRecords(logging.Handler):
    def __init__(self) -> None:
        super().__init__(logging.ERROR)
        self.records: list[logging.LogRecord] = []

    def emit(self, record: logging.LogRecord) -> None:
        self.records.append(record)


@pytest_asyncio.fixture
async def sim() -> AsyncIterator[Simulator]:
    """A fresh simulator on a free port; the test fails if a session handler crashed or
    an exception reached the event loop unhandled."""
    loop = asyncio.get_running_loop()
    unhandled: list[dict[str, Any]] = []
    loop.set_exception_handler(lambda _loop, context: unhandled.append(context))
    errors = _ErrorRecords()
    logger = logging.getLogger("halcyx_sim")
    logger.addHandler(errors)
    try:
        async with Simulator(secret=SECRET, port=0) as simulator:
            yield simulator
    finally:
        logger.removeHandler(errors)
        loop.set_exception_handler(None)
    assert not unhandled, unhandled
    assert not errors.records, [r.getMessage() for r in errors.records]


@pytest.mark.parametrize(
    ("document", "variables", "data"),
    [
        pytest.param(
            BASIC_SYSTEM_INFO, {},
            {"system": {
                "serial": "HX-SIM-0001", "version": "1.0.0-sim", "name": "Halcyx Simulator"
            }},
            id="BasicSystemInfo",
        ),
        pytest.param(
            MANUALLY_TRIGGER_SCRIPT, trigger("START", "/scripts/lights.js"),
            {"manuallyTriggerScript": {"script": {"status": "RUNNING"}}},
            id="ManuallyTriggerScript",
        ),
        pytest.param(
            PLAY_SEQUENCE, {"input": {"projectPath": "/projects/show"}},
            {"playSequence": {"id": "seq-1"}},
            id="PlaySequence",
        ),
        pytest.param(
            POST_MESSAGE, {"input": {"channel": "lobby", "message": {"text": "hi"}}},
            {"postMessage": True},
            id="PostMessage",
        ),
    ],
)
async def test_client_documents_get_exact_replies(
    sim: Simulator, document: str, variables: Any, data: Any
) -> None:
    async with session(sim) as gw:
        request_id = await gw.send(document, variables)
        reply = await gw.reply()
    # Nothing but data: an "errors" member, even empty, makes the client fail the call.
    assert reply == {
        "type": "graphql_response",
        "request_id": request_id,
        "data": {"data": data},
        "error": None,
    }


async def test_state_is_consistent_and_shared_between_sessions(sim: Simulator) -> None:
    async with session(sim, sim.token("alice")) as alice, session(
        sim, sim.token("bob")
    ) as bob:
        for action, path, status in [
            ("START", "/scripts/lights.js", "RUNNING"),
            ("START", "/scripts/broken.js", "ERROR"),
            ("STOP", "/scripts/lights.js", "LOADED"),
            ("START", "/scripts/sound.js", "RUNNING"),
        ]:
            data = await alice.data(MANUALLY_TRIGGER_SCRIPT, trigger(action, path))
            assert data == {"manuallyTriggerScript": {"script": {"status": status}}}
        scripts = {s["path"]: s["status"] for s in (await bob.data(SCRIPTS))["scripts"]}
        assert scripts["/scripts/lights.js"] == "LOADED"
        assert scripts["/scripts/broken.js"] == "ERROR"
        assert scripts["/scripts/sound.js"] == "RUNNING"

        first = await alice.data(PLAY_SEQUENCE, {"input": {"projectPath": "/projects/show"}})
        second = await bob.data(PLAY_SEQUENCE, {"input": {"projectPath": "/projects/demo"}})
        assert first["playSequence"]["id"] != second["playSequence"]["id"]
        assert (await alice.data(SEQUENCES))["sequences"] == [
            {"id": first["playSequence"]["id"], "projectPath": "/projects/show"},
            {"id": second["playSequence"]["id"], "projectPath": "/projects/demo"},
        ]


@pytest.mark.parametrize(
    "message",
    [None, {"nested": [1, 2.5, None, {"deep": False}]}, [], "é and \"quotes\"\n", 0, True, 2**63],
    ids=["null", "object", "empty-array", "string", "zero", "true", "big-int"],
)
async def test_post_message_keeps_any_json_value(sim: Simulator, message: Any) -> None:
    async with session(sim) as gw:
        await gw.data(POST_MESSAGE, {"input": {"channel": "c", "message": message}})
        await gw.data(POST_MESSAGE, {"input": {"channel": "other", "message": "not this"}})
        data = await gw.data(MESSAGES, {"channel": "c"})
    assert data == {"messages": [{"channel": "c", "message": message}]}


async def test_post_message_accepts_a_json_literal_in_the_document(sim: Simulator) -> None:
    async with session(sim) as gw:
        await gw.data(
            'mutation { postMessage(input: {channel: "c", message: {a: [1, null], b: "x"}}) }'
        )
        data = await gw.data(MESSAGES, {"channel": "c"})
    assert data["messages"] == [{"channel": "c", "message": {"a": [1, None], "b": "x"}}]


@pytest.mark.parametrize(
    ("document", "variables", "field", "message"),
    [
        (MANUALLY_TRIGGER_SCRIPT, trigger("START", "/scripts/nope.js"),
         "manuallyTriggerScript", 'no script at path "/scripts/nope.js"'),
        (MANUALLY_TRIGGER_SCRIPT, trigger("STOP", "/scripts/nope.js"),
         "manuallyTriggerScript", 'no script at path "/scripts/nope.js"'),
        (PLAY_SEQUENCE, {"input": {"projectPath": "/projects/nope"}},
         "playSequence", 'no project at path "/projects/nope"'),
    ],
)
async def test_unknown_paths_are_graphql_errors_with_location_and_path(
    sim: Simulator, document: str, variables: Any, field: str, message: str
) -> None:
    async with session(sim) as gw:
        reply = await gw.request(document, variables)
    assert reply["error"] is None
    assert reply["data"] == {
        "data": {field: None},
        "errors": [
            {
                "message": message,
                # The field sits on line 2 after four spaces in both documents.
                "locations": [{"line": 2, "column": 5}],
                "path": [field],
                "extensions": {"code": "NOT_FOUND"},
            }
        ],
    }


@pytest.mark.parametrize(
    ("document", "variables", "message_start"),
    [
        pytest.param("query {", None, "Syntax Error", id="syntax"),
        pytest.param("{ nope }", None, "Cannot query field 'nope'", id="validation"),
        pytest.param(PLAY_SEQUENCE, None, "Variable '$input'", id="variables-null"),
        pytest.param(PLAY_SEQUENCE, [{"input": {}}], "Variable '$input'",
                     id="variables-not-object"),
        pytest.param(MANUALLY_TRIGGER_SCRIPT, trigger("JUMP", "/scripts/lights.js"),
                     "Variable '$input'", id="unknown-action"),
        pytest.param('mutation { postMessage(input: {channel: "c", message: [1e400]}) }', None,
                     "Expected value of type 'JSON'", id="infinite-json-number"),
    ],
)
async def test_requests_that_cannot_run_get_errors_without_data(
    sim: Simulator, document: str, variables: Any, message_start: str
) -> None:
    async with session(sim) as gw:
        reply = await gw.request(document, variables)
    assert reply["error"] is None
    body = reply["data"]
    assert "data" not in body
    [error] = body["errors"]
    assert error["message"].startswith(message_start), error
    assert error["locations"] and set(error["locations"][0]) == {"line", "column"}


@pytest.mark.parametrize("variables", [None, [], "x", 5, {}], ids=repr)
async def test_variables_other_than_an_object_mean_none(sim: Simulator, variables: Any) -> None:
    async with session(sim) as gw:
        data = await gw.data(BASIC_SYSTEM_INFO, variables)
    assert data["system"]["serial"] == "HX-SIM-0001"


@pytest.mark.parametrize("request_id", [0, 2**64 - 1])
async def test_request_ids_of_the_whole_unsigned_range_are_echoed(
    sim: Simulator, request_id: int
) -> None:
    async with session(sim) as gw:
        reply = await gw.request(BASIC_SYSTEM_INFO, {}, request_id=request_id)
    assert reply["request_id"] == request_id


def _token(secret: str, **claims: Any) -> str:
    return jwt.encode(claims, secret, algorithm="HS256")


@pytest.mark.parametrize(
    ("token", "metadata", "status"),
    [
        pytest.param(None, METADATA, 401, id="no-token"),
        pytest.param("not-a-jwt", METADATA, 401, id="garbage-token"),
        pytest.param(_token("another-secret-that-is-long-enough!!", sub="x"), METADATA, 401,
                     id="wrong-secret"),
        pytest.param(_token(SECRET, sub="x", exp=int(time.time()) - 60), METADATA, 401,
                     id="expired"),
        pytest.param(_token(SECRET, exp=int(time.time()) + 60), METADATA, 401, id="no-subject"),
        pytest.param(_token(SECRET, sub="x"), None, 400, id="no-metadata"),
        pytest.param(_token(SECRET, sub="x"), "{", 400, id="metadata-not-json"),
        pytest.param(_token(SECRET, sub="x"), '{"session_type":"chat"}', 400,
                     id="metadata-wrong-session-type"),
        # websockets sends a header's text as Latin-1: this is the byte 0xff, not UTF-8.
        pytest.param(_token(SECRET, sub="x"), '{"session_type":"graphql","description":"\xff"}', 400,
                     id="metadata-not-utf8"),
    ],
)
async def test_upgrade_is_refused(
    sim: Simulator, token: str | None, metadata: str | None, status: int
) -> None:
    with pytest.raises(InvalidStatus) as refused:
        async with connect(sim.url, additional_headers=headers(token, metadata)):
            pass
    assert refused.value.response.status_code == status


async def test_upgrade_accepts_any_path_and_a_description(sim: Simulator) -> None:
    metadata = json.dumps({"session_type": "graphql", "description": "bench rig"})
    async with connect(
        sim.url + "any/path", additional_headers=headers(sim.token(), metadata)
    ) as ws:
        await ws.ping()


async def test_description_arrives_as_the_client_wrote_it(
    sim: Simulator, caplog: pytest.LogCaptureFixture
) -> None:
    # The module sends the metadata's JSON as UTF-8 bytes in the header.
    caplog.set_level(logging.INFO, logger="halcyx_sim")
    conn = await halcyx_remote.connect(sim.url, sim.token("utf8"), "é✓ 日本")
    assert (await conn.query_system_info()).serial
    assert "description 'é✓ 日本'" in caplog.text


@pytest.mark.parametrize(
    ("argv", "expected"),
    [
        pytest.param(["serve", "--port", "99999"], "99999 is not a TCP port", id="port-too-large"),
        pytest.param(["--port", "-1"], "-1 is not a TCP port", id="port-negative-serve-implied"),
        pytest.param(["serve", "--port", "http"], "not a port number: 'http'", id="port-not-a-number"),
        pytest.param(["token", "--ttl", "0"], "must be a positive number of seconds, not 0", id="ttl-zero"),
        pytest.param(["token", "--ttl", "-60"], "must be a positive number of seconds, not -60", id="ttl-negative"),
        pytest.param(["bogus"], "invalid choice: 'bogus'", id="unknown-command"),
        pytest.param(["bogus", "--port", "1"], "invalid choice: 'bogus'", id="unknown-command-with-options"),
    ],
)
async def test_command_line_usage_errors_exit_2_without_a_traceback(argv: list[str], expected: str) -> None:
    code, stdout, stderr = await asyncio.wait_for(_run_cli(*argv, env=_environment(SECRET)), 30)
    assert (code, stdout) == (2, "")
    assert expected in stderr and "Traceback" not in stderr


@pytest.mark.parametrize(
    "auth_token",
    [pytest.param("other-subject", id="other-valid-token"), "", 42, None],
)
async def test_envelope_with_another_token_gets_a_gateway_error(
    sim: Simulator, auth_token: Any
) -> None:
    if auth_token == "other-subject":
        auth_token = sim.token("other-subject")
    async with session(sim) as gw:
        reply = await gw.request(BASIC_SYSTEM_INFO, {}, auth_token=auth_token)
        assert reply["data"] is None
        assert reply["error"] == "authentication failed: token does not match the session"
        # The refusal concerns one envelope; the session goes on.
        assert (await gw.data(BASIC_SYSTEM_INFO, {}))["system"]


@pytest.mark.parametrize(
    ("envelope", "error"),
    [
        ({"type": "graphql_response"}, 'malformed envelope: type must be "graphql"'),
        ({"type": None}, 'malformed envelope: type must be "graphql"'),
        ({"document": None}, "malformed envelope: document must be a string"),
        ({"document": ["{ system { serial } }"]}, "malformed envelope: document must be a string"),
    ],
)
async def test_malformed_envelope_with_a_request_id_gets_a_gateway_error(
    sim: Simulator, envelope: dict[str, Any], error: str
) -> None:
    async with session(sim) as gw:
        reply = await gw.request(BASIC_SYSTEM_INFO, {}, **envelope)
        assert (reply["data"], reply["error"]) == (None, error)
        assert (await gw.data(BASIC_SYSTEM_INFO, {}))["system"]


@pytest.mark.parametrize(
    ("message", "code"),
    [
        pytest.param("not json", 1008, id="not-json"),
        pytest.param('{"type":"graphql","request_id":1,"document":NaN}', 1008, id="nan"),
        pytest.param("[1, 2]", 1008, id="array"),
        pytest.param('{"type":"graphql","document":"{ a }"}', 1008, id="no-request-id"),
        pytest.param('{"type":"graphql","request_id":-1}', 1008, id="negative-id"),
        pytest.param('{"type":"graphql","request_id":1.5}', 1008, id="fractional-id"),
        pytest.param('{"type":"graphql","request_id":"1"}', 1008, id="string-id"),
        pytest.param('{"type":"graphql","request_id":true}', 1008, id="boolean-id"),
        pytest.param('{"type":"graphql","request_id":18446744073709551616}', 1008, id="id-too-big"),
        pytest.param(b'{"type":"graphql","request_id":1}', 1003, id="binary"),
    ],
)
async def test_message_without_a_usable_request_id_closes_the_session(
    sim: Simulator, message: str | bytes, code: int
) -> None:
    async with session(sim) as gw:
        await gw.ws.send(message)
        with pytest.raises(ConnectionClosed) as closed:
            await gw.ws.recv()
    assert closed.value.rcvd is not None
    assert closed.value.rcvd.code == code
    assert closed.value.rcvd.reason


async def test_tokens_never_reach_the_log(sim: Simulator, caplog: pytest.LogCaptureFixture) -> None:
    caplog.set_level(logging.DEBUG)
    token = sim.token("log-subject")
    other = sim.token("someone-else")
    refused = "plain-secret-value-not-a-jwt"
    metadata = json.dumps({"session_type": "graphql", "description": "log test"})
    async with session(sim, token, metadata) as gw:
        await gw.data(BASIC_SYSTEM_INFO, {})
        await gw.request(BASIC_SYSTEM_INFO, {}, auth_token=other)
        await gw.request(BASIC_SYSTEM_INFO, {}, auth_token=refused)
    with pytest.raises(InvalidStatus):
        async with connect(sim.url, additional_headers=headers(refused)):
            pass

    # The test's own websockets client traces the token it sends; only the server counts.
    text = "\n".join(
        record.getMessage() for record in caplog.records if record.name != "websockets.client"
    )
    for secret in (token, other, refused):
        assert secret not in text
        # Nor a recognisable piece of one (payload or signature of a JWT).
        for part in secret.split(".")[1:]:
            assert part not in text
    # The log is not empty: sessions show their subject and description, and the
    # protocol trace ran at debug level with the token header in it.
    assert "'log-subject'" in text and "'log test'" in text
    assert "query BasicSystemInfo: ok" in text
    assert "x-halcyx-token" in text.lower()
    assert any(
        r.name == "halcyx_sim.websockets" and "TEXT" in r.getMessage() for r in caplog.records
    )


async def _run_cli(*args: str, env: dict[str, str]) -> tuple[int, str, str]:
    process = await asyncio.create_subprocess_exec(
        sys.executable, "-m", "halcyx_remote.testing", *args,
        cwd=REPO, env=env, stdout=asyncio.subprocess.PIPE, stderr=asyncio.subprocess.PIPE,
    )
    stdout, stderr = await process.communicate()
    assert process.returncode is not None
    return process.returncode, stdout.decode(), stderr.decode()


def _environment(secret: str | None) -> dict[str, str]:
    env = {k: v for k, v in os.environ.items() if k != SECRET_ENV}
    if secret is not None:
        env[SECRET_ENV] = secret
    return env


OTHER_SECRET = "a-second-secret-that-is-long-enough-too"


@pytest.mark.parametrize(
    ("env_secret", "flag_secret", "server_secret"),
    [
        pytest.param(None, None, DEFAULT_SECRET, id="default"),
        pytest.param(SECRET, None, SECRET, id="environment"),
        pytest.param(None, SECRET, SECRET, id="flag"),
        pytest.param(OTHER_SECRET, SECRET, SECRET, id="flag-beats-environment"),
    ],
)
async def test_token_command_prints_a_token_the_server_accepts(
    env_secret: str | None, flag_secret: str | None, server_secret: str,
    caplog: pytest.LogCaptureFixture,
) -> None:
    caplog.set_level(logging.INFO, logger="halcyx_sim")
    flag = ["--secret", flag_secret] if flag_secret else []
    code, stdout, stderr = await _run_cli(
        "token", "--subject", "cli-user", "--ttl", "60", *flag, env=_environment(env_secret)
    )
    assert code == 0, stderr
    assert ("warning" in stderr) == (server_secret == DEFAULT_SECRET)
    async with Simulator(secret=server_secret, port=0) as sim, session(sim, stdout.strip()) as gw:
        assert (await gw.data(BASIC_SYSTEM_INFO, {}))["system"]
    assert "'cli-user'" in caplog.text


async def test_token_command_refuses_a_short_secret() -> None:
    code, stdout, stderr = await _run_cli("token", "--secret", "short", env=_environment(None))
    assert code != 0 and not stdout
    assert "at least 32 bytes" in stderr


async def test_serve_command_announces_its_url_and_stops_on_sigterm() -> None:
    process = await asyncio.create_subprocess_exec(
        sys.executable, "-m", "halcyx_remote.testing", "serve", "--port", "0",
        cwd=REPO, env=_environment(SECRET),
        stdout=asyncio.subprocess.PIPE, stderr=asyncio.subprocess.PIPE,
    )
    try:
        assert process.stdout is not None and process.stderr is not None
        line = (await process.stdout.readline()).decode()
        assert line.startswith("listening on ws://127.0.0.1:"), line
        url = line.removeprefix("listening on ").strip()
        token = _token(SECRET, sub="cli")
        async with connect(url, additional_headers=headers(token)) as ws:
            gw = Gateway(ws, token)
            assert (await gw.data(BASIC_SYSTEM_INFO, {}))["system"]
            process.send_signal(signal.SIGTERM)
            # Shutting down closes open sessions with 1001, going away.
            with pytest.raises(ConnectionClosed) as closed:
                await ws.recv()
            assert closed.value.rcvd is not None and closed.value.rcvd.code == 1001
        assert await process.wait() == 0
        assert "warning" not in (await process.stderr.read()).decode()
    finally:
        if process.returncode is None:
            process.kill()
            await process.wait()


@contextlib.asynccontextmanager
async def _served(*args: str) -> AsyncIterator[tuple[asyncio.subprocess.Process, str]]:
    """`serve` with `args` on a free port, and the URL it announced; stopped on leaving."""
    process = await asyncio.create_subprocess_exec(
        sys.executable, "-m", "halcyx_remote.testing", "serve", "--port", "0", *args,
        cwd=REPO, env=_environment(SECRET),
        stdout=asyncio.subprocess.PIPE, stderr=asyncio.subprocess.PIPE,
    )
    try:
        assert process.stdout is not None
        line = (await process.stdout.readline()).decode()
        assert line.startswith("listening on ws://"), line
        yield process, line.removeprefix("listening on ").strip()
    finally:
        if process.returncode is None:
            process.terminate()
        await process.wait()


async def _refused(url: str) -> halcyx_remote.HalcyxError:
    with pytest.raises(halcyx_remote.HalcyxError) as raised:
        await halcyx_remote.connect(url, _token(SECRET, sub="cli"))
    return raised.value


@pytest.mark.parametrize(
    "switches",
    [
        ["--host", "127.0.0.1", "--fail", "system.name=no name today"],
        ["--delay", "system=600"],
        ["--delay", "600"],
        ["--drop-replies", "1"],
        ["--refuse-tokens", "maintenance"],
        ["--no-pongs"],
    ],
    ids=["fail", "delay a path", "delay everything", "drop replies", "refuse tokens", "no pongs"],
)
async def test_serve_command_takes_the_fault_switches(switches: list[str]) -> None:
    async with _served(*switches) as (_process, url):
        assert url.startswith("ws://127.0.0.1:")
        if switches[0] == "--refuse-tokens":
            assert str(await _refused(url)) == "Communication error: HTTP error: 401 Unauthorized"
            return
        halcyx = await halcyx_remote.connect(url, _token(SECRET, sub="cli"), ping_interval=0.1)
        if switches[0] == "--host":
            text = json.loads(await halcyx.query("{ system { serial name } }"))
            assert text["data"] == {"system": {"name": None, "serial": "HX-SIM-0001"}}
            assert text["errors"][0]["message"] == "no name today"
        elif switches[0] == "--no-pongs":
            # The keepalive gets no pong and ends the idle session.
            while not halcyx.closed:
                await asyncio.sleep(0.01)
        else:
            with pytest.raises(asyncio.TimeoutError):
                await asyncio.wait_for(halcyx.query_system_info(), 0.3)
            # A delay of one path leaves the others answered; the dropped reply was only one.
            if switches != ["--delay", "600"]:
                assert (await halcyx.play_sequence("/projects/show")).id == "seq-1"
        await halcyx.close()


async def _logged(process: asyncio.subprocess.Process, text: str) -> None:
    assert process.stderr is not None
    while text not in (line := (await process.stderr.readline()).decode()):
        assert line, f"the simulator ended without logging {text!r}"


async def test_serve_command_freezes_and_thaws_on_sigusr1() -> None:
    async with _served() as (process, url):
        halcyx = await halcyx_remote.connect(url, _token(SECRET, sub="cli"))
        process.send_signal(signal.SIGUSR1)
        await _logged(process, "frozen: reading nothing")
        with pytest.raises(asyncio.TimeoutError):
            await asyncio.wait_for(halcyx.query_system_info(), 0.3)
        process.send_signal(signal.SIGUSR1)
        await _logged(process, "thawed")
        # The frozen request's late reply is discarded; the session goes on.
        assert (await halcyx.play_sequence("/projects/show")).id == "seq-1"
        await halcyx.close()


@pytest.mark.parametrize(
    ("args", "expected"),
    [
        (["--delay", "system=soon"], "not a number of seconds"),
        (["--delay", "-1"], "positive number of seconds"),
        (["--fail", "system"], "expected PATH=MESSAGE"),
        (["--drop-replies", "-2"], "must not be negative"),
    ],
)
async def test_serve_command_refuses_switches_it_cannot_use(args: list[str], expected: str) -> None:
    code, stdout, stderr = await _run_cli("serve", *args, env=_environment(SECRET))
    assert code == 2 and not stdout
    assert expected in stderr
