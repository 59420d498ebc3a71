"""Tests of the `halcyx` command line and of examples/tour.py and examples/reconnect.py, each
run as a subprocess against an in-process gateway simulator, whose world shows what the
commands did."""

from __future__ import annotations

import asyncio
import dataclasses
import importlib.metadata
import json
import logging
import os
import socket
import sys
from collections.abc import AsyncIterator, Callable
from pathlib import Path
from typing import Any

import pytest
import pytest_asyncio

REPO = Path(__file__).resolve().parents[2]
if str(REPO) not in sys.path:
    sys.path.insert(0, str(REPO))

from halcyx_remote.testing import Simulator, World  # noqa: E402
from halcyx_remote.testing.world import ScriptAction, ScriptStatus  # noqa: E402

pytestmark = pytest.mark.timeout(60)

SECRET = "cli-test-secret-that-is-long-enough-for-hs256"
OTHER_SECRET = "another-secret-the-simulator-does-not-know-of"
RUN_TIMEOUT = 30


@dataclasses.dataclass(frozen=True)
class Run:
    code: int
    out: str
    err: str

    def json(self) -> Any:
        return json.loads(self.out)


async def run(
    *argv: str, env: dict[str, str] | None = None, stdin: str = "", command: str = "cli"
) -> Run:
    """Runs the command line (or the tour, or a program given as `command`) from the checkout
    with `env` on top of a clean environment; the process is killed if it has not ended in
    RUN_TIMEOUT."""
    base = {k: v for k, v in os.environ.items() if not k.startswith("HALCYX_")}
    programs = {"cli": ["-m", "halcyx_remote_cli"], "tour": [str(REPO / "examples/tour.py")]}
    args = programs.get(command, ["-c", command])
    process = await asyncio.create_subprocess_exec(
        sys.executable, *args, *argv,
        cwd=REPO, env={**base, **(env or {})},
        stdin=asyncio.subprocess.PIPE, stdout=asyncio.subprocess.PIPE,
        stderr=asyncio.subprocess.PIPE,
    )
    try:
        out, err = await asyncio.wait_for(process.communicate(stdin.encode()), RUN_TIMEOUT)
    except asyncio.TimeoutError:
        process.kill()
        await process.wait()
        raise
    assert process.returncode is not None
    return Run(process.returncode, out.decode(), err.decode())


@dataclasses.dataclass
class Target:
    sim: Simulator
    token: str

    @property
    def world(self) -> World:
        return self.sim.world

    @property
    def env(self) -> dict[str, str]:
        return {"HALCYX_URL": self.sim.url, "HALCYX_TOKEN": self.token}


@pytest_asyncio.fixture
async def target() -> AsyncIterator[Target]:
    async with Simulator(secret=SECRET, port=0) as sim:
        yield Target(sim, sim.token("cli-tester"))


def _started(world: World) -> None:
    assert world.script("/scripts/lights.js").status is ScriptStatus.RUNNING


def _stopped(world: World) -> None:
    assert world.script("/scripts/sound.js").status is ScriptStatus.LOADED


def _posted(world: World) -> None:
    assert [m.message for m in world.messages("news")] == [{"text": "héllo", "n": [1, 2.5, None]}]


def _played(world: World) -> None:
    assert [(s.id, s.project_path) for s in world.sequences] == [("seq-1", "/projects/show")]


def _nothing(world: World) -> None:
    pass


@pytest.mark.asyncio
@pytest.mark.parametrize(
    ("argv", "output", "effect"),
    [
        (["info"], {"serial": "HX-SIM-0001", "version": "1.0.0-sim", "name": "Halcyx Simulator"},
         _nothing),
        (["start-script", "/scripts/lights.js"],
         {"script": "/scripts/lights.js", "action": "started"}, _started),
        (["stop-script", "/scripts/sound.js"],
         {"script": "/scripts/sound.js", "action": "stopped"}, _stopped),
        (["post", "news", '{"text": "héllo", "n": [1, 2.5, null]}'], {"posted": "news"}, _posted),
        (["play", "/projects/show"], {"id": "seq-1"}, _played),
    ],
    ids=["info", "start-script", "stop-script", "post", "play"],
)
async def test_operation_prints_its_outcome_and_takes_effect(
    target: Target, argv: list[str], output: Any, effect: Callable[[World], None]
) -> None:
    target.world.trigger_script("/scripts/sound.js", ScriptAction.START)
    result = await run(*argv, env=target.env)
    assert (result.code, result.err) == (0, "")
    assert result.json() == output
    effect(target.world)


@pytest.mark.asyncio
async def test_url_token_and_description_options_override_the_environment(
    target: Target, caplog: pytest.LogCaptureFixture
) -> None:
    caplog.set_level("INFO", logger="halcyx_sim")
    env = {"HALCYX_URL": "ws://127.0.0.1:9/", "HALCYX_TOKEN": "not-a-token"}
    result = await run(
        "--url", target.sim.url, "--token", target.token, "--description", "from the cli test",
        "info", env=env,
    )
    assert result.code == 0, result.err
    assert "description 'from the cli test'" in caplog.text


@pytest.mark.asyncio
@pytest.mark.parametrize(
    "where",
    [
        pytest.param(lambda url, token, cmd: [*cmd, "--url", url, "--token", token, "--description", "after"],
                     id="after-the-command"),
        pytest.param(lambda url, token, cmd: ["--url", "ws://127.0.0.1:9/", "--description", "before", *cmd,
                                              "--url", url, "--token", token, "--description", "after"],
                     id="after-overrides-before"),
        pytest.param(lambda url, token, cmd: ["--url", url, cmd[0], "--token", token, "--description", "after",
                                              *cmd[1:]], id="mixed"),
    ],
)
async def test_global_options_may_follow_the_command(
    target: Target, caplog: pytest.LogCaptureFixture, where: Callable[[str, str, list[str]], list[str]]
) -> None:
    caplog.set_level("INFO", logger="halcyx_sim")
    env = {"HALCYX_URL": "ws://127.0.0.1:9/", "HALCYX_TOKEN": "not-a-token"}
    result = await run(*where(target.sim.url, target.token, ["start-script", "/scripts/lights.js"]), env=env)
    assert result.code == 0, result.err
    assert result.json() == {"script": "/scripts/lights.js", "action": "started"}
    assert "description 'after'" in caplog.text and "description 'before'" not in caplog.text


MESSAGES = "query ($channel: String!) { messages(channel: $channel) { message } }"


@pytest.mark.asyncio
@pytest.mark.parametrize("source", ["argument", "stdin", "file"])
async def test_query_reads_the_document_and_prints_the_response(
    target: Target, tmp_path: Path, source: str
) -> None:
    target.world.post_message("news", {"a": 1})
    stdin = ""
    if source == "argument":
        document = MESSAGES
    elif source == "stdin":
        document, stdin = "-", MESSAGES
    else:
        (tmp_path / "messages.graphql").write_text(MESSAGES, encoding="utf-8")
        document = f"@{tmp_path / 'messages.graphql'}"
    result = await run(
        "query", document, "--variables", '{"channel": "news"}', env=target.env, stdin=stdin
    )
    assert (result.code, result.err) == (0, "")
    assert result.json() == {"data": {"messages": [{"message": {"a": 1}}]}, "errors": None}


@pytest.mark.asyncio
@pytest.mark.parametrize("source", ["stdin", "file"])
async def test_post_reads_the_message_as_query_reads_the_document(
    target: Target, tmp_path: Path, source: str
) -> None:
    message = '{"text": "héllo", "n": [1, 2.5, null]}\n'
    stdin = ""
    if source == "stdin":
        argument, stdin = "-", message
    else:
        (tmp_path / "message.json").write_text(message, encoding="utf-8")
        argument = f"@{tmp_path / 'message.json'}"
    result = await run("post", "news", argument, env=target.env, stdin=stdin)
    assert (result.code, result.err) == (0, "")
    assert result.json() == {"posted": "news"}
    _posted(target.world)


@pytest.mark.asyncio
async def test_query_with_graphql_errors_prints_the_response_and_exits_3(target: Target) -> None:
    result = await run("query", '{ script(path: "/scripts/none.js") { status } }', env=target.env)
    assert result.code == 3
    response = result.json()
    assert response["data"] == {"script": None}
    assert [e["extensions"]["code"] for e in response["errors"]] == ["NOT_FOUND"]
    assert result.err == 'halcyx: error: GraphQL error at script: no script at path "/scripts/none.js"\n'


async def _silent_server() -> asyncio.Server:
    """A TCP server that accepts connections and never answers."""

    async def hold(reader: asyncio.StreamReader, writer: asyncio.StreamWriter) -> None:
        await reader.read()
        writer.close()

    return await asyncio.start_server(hold, "127.0.0.1", 0)


def _closed_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port: int = s.getsockname()[1]
    return port


@pytest.mark.asyncio
@pytest.mark.parametrize(
    ("case", "argv", "expected"),
    [
        # The system's own reasons, as the library's GraphQL errors text shows them.
        ("unknown script", ["start-script", "/scripts/none.js"],
         'GraphQL errors: [Error { message: "no script at path \\"/scripts/none.js\\"", locations: '),
        ("unknown project", ["play", "/projects/none"],
         'GraphQL errors: [Error { message: "no project at path \\"/projects/none\\"", locations: '),
        ("empty channel", ["post", "", "1"], "the channel name must not be empty"),
        ("refused token", ["info"], "cannot connect to ws://127.0.0.1:"),
        ("nobody listening", ["info"], "cannot connect to ws://127.0.0.1:"),
        ("no answer", ["--timeout", "0.5", "info"], "within 0.5 seconds"),
        ("no answer, one second", ["--timeout", "1", "info"], "within 1 second\n"),
    ],
)
async def test_failure_exits_1_with_the_message_on_stderr(
    target: Target, case: str, argv: list[str], expected: str
) -> None:
    env = target.env
    server = None
    if case == "refused token":
        env["HALCYX_TOKEN"] = Simulator(secret=OTHER_SECRET).token("intruder")
    elif case == "nobody listening":
        env["HALCYX_URL"] = f"ws://127.0.0.1:{_closed_port()}/"
    elif case.startswith("no answer"):
        server = await _silent_server()
        env["HALCYX_URL"] = f"ws://127.0.0.1:{server.sockets[0].getsockname()[1]}/"
    try:
        result = await run(*argv, env=env)
    finally:
        if server is not None:
            server.close()
    assert result.code == 1
    assert result.out == ""
    assert result.err.startswith("halcyx: error: ") and result.err.count("\n") == 1
    assert expected in result.err


@pytest.mark.asyncio
@pytest.mark.parametrize(
    ("argv", "expected"),
    [
        ([], "required: COMMAND"),
        (["reboot"], "invalid choice"),
        (["start-script"], "required: PATH"),
        (["post", "news", "{not json"], "argument JSON: not valid JSON"),
        (["post", "news", "NaN"], "argument JSON: not valid JSON"),
        (["post", "news", "-"], "argument JSON: not valid JSON"),  # stdin is empty
        (["post", "news", "@/nonexistent/message.json"], "cannot read the message"),
        (["--url", "127.0.0.1:8765", "info"], "has no scheme; did you mean ws://127.0.0.1:8765?"),
        (["info", "--url", "localhost:8765/"], "did you mean ws://localhost:8765/?"),
        (["query", "{ scripts { path } }", "--variables", "[1]"], "must be a JSON object"),
        (["query", "{ a }", "--variables", '{"n": [18446744073709551616]}'], "integer outside 64 bits: 18446744073709551616"),
        (["query", "@/nonexistent/document.graphql"], "cannot read the document"),
        (["--timeout", "0", "info"], "positive number of seconds"),
        (["--timeout", "soon", "info"], "not a number"),
        (["info", "--timeout", "0"], "positive number of seconds"),
        (["info", "--colour"], "unrecognized arguments: --colour"),
        (["--token", "", "info"], "no token"),
    ],
)
async def test_usage_error_exits_2(argv: list[str], expected: str) -> None:
    # Nothing listens there: a usage error must stop the command before it connects.
    env = {"HALCYX_URL": f"ws://127.0.0.1:{_closed_port()}/", "HALCYX_TOKEN": "t"}
    if argv[:1] == ["--token"]:
        del env["HALCYX_TOKEN"]
    result = await run(*argv, env=env)
    assert result.code == 2
    assert result.out == ""
    assert "halcyx: error: " in result.err and expected in result.err


@pytest.mark.asyncio
async def test_the_token_is_never_printed(target: Target) -> None:
    token = target.token
    refused = Simulator(secret=OTHER_SECRET).token("intruder")
    runs = [
        await run("--token", token, "info", env={"HALCYX_URL": target.sim.url}),
        await run("query", "{ script(path: \"/x\") { status } }", env=target.env),
        await run("start-script", "/scripts/none.js", env=target.env),
        await run("post", "news", "{", env=target.env),
        await run("info", env={**target.env, "HALCYX_TOKEN": refused}),
        await run("--token", refused, "info", env={"HALCYX_URL": target.sim.url}),
    ]
    assert [r.code for r in runs] == [0, 3, 1, 2, 1, 1]
    for result in runs:
        assert token not in result.out + result.err
        assert refused not in result.out + result.err


async def _session_endings(caplog: pytest.LogCaptureFixture, count: int) -> list[str]:
    """The simulator's records of how sessions ended, once there are `count` (the last one may
    come just after the client process has gone)."""
    for _ in range(500):
        endings = [r.getMessage() for r in caplog.records if " ended after " in r.getMessage()]
        if len(endings) >= count:
            break
        await asyncio.sleep(0.01)
    return endings


@pytest.mark.asyncio
async def test_tour_runs_end_to_end(target: Target, caplog: pytest.LogCaptureFixture) -> None:
    caplog.set_level(logging.INFO, logger="halcyx_sim")
    result = await run("--url", target.sim.url, env={"HALCYX_TOKEN": target.token}, command="tour")
    assert result.code == 0, result.err
    assert "Tour complete." in result.out
    assert target.token not in result.out + result.err
    world = target.world
    assert world.script("/scripts/lights.js").status is ScriptStatus.LOADED
    assert [m.message["text"] for m in world.messages("tour")] == ["hello from the tour"]
    assert [s.project_path for s in world.sequences] == ["/projects/show"]
    # The tour leaves `async with`: the simulator saw a normal closure.
    endings = await _session_endings(caplog, 1)
    assert len(endings) == 1 and endings[0].endswith("closed by the client (normal closure, code 1000)"), endings


@pytest.mark.asyncio
async def test_readme_usage_example_runs_as_written(target: Target) -> None:
    readme = (REPO / "README.md").read_text()
    usage = readme[readme.index("## Usage"):]
    example = usage[usage.index("```python\n") + len("```python\n"):usage.index("```\n", usage.index("```python"))]
    result = await run(env=target.env, command=example)
    assert result.code == 0, result.err
    lines = result.out.splitlines()
    info = target.world.system
    assert lines[0] == f"{info.serial} {info.version} {info.name}"
    assert [s.project_path for s in target.world.sequences] == ["/projects/show"]
    assert lines[1] == target.world.sequences[0].id
    assert lines[2] == "RUNNING"  # the started script's status, through query_data
    assert lines[3].startswith("graphql ") and "/scripts/missing.js" in lines[3]
    assert [m.message for m in target.world.messages("cues")] == [{"cue": 12, "fade": 1.5}]


def _readme_block(after: str, fence: str) -> str:
    readme = (REPO / "README.md").read_text()
    section = readme[readme.index(after):]
    start = section.index(fence) + len(fence)
    return section[start:section.index("```\n", start)]


@pytest.mark.asyncio
async def test_readme_first_program_prints_what_the_readme_says(target: Target) -> None:
    program = _readme_block("## A first program", "```python\n")
    expected = _readme_block("It prints", "```text\n")
    result = await run(env=target.env, command=program)
    assert (result.code, result.err) == (0, "")
    assert result.out == expected


@pytest.mark.asyncio
async def test_tour_exits_1_when_an_operation_fails(target: Target) -> None:
    result = await run(
        "--url", target.sim.url, "--project", "/projects/none",
        env={"HALCYX_TOKEN": target.token}, command="tour",
    )
    assert result.code == 1
    assert result.err.startswith("tour: error: ")


def test_the_wheel_ships_the_command_line() -> None:
    """The installed distribution carries the package and its console script besides the
    extension module (the package halcyx_remote's __init__), its stubs, the testing kit and
    its pytest plugin."""
    dist = importlib.metadata.distribution("halcyx_remote")
    scripts = {e.name: e.value for e in dist.entry_points if e.group == "console_scripts"}
    assert scripts == {"halcyx": "halcyx_remote_cli.cli:main"}
    plugins = {e.name: e.value for e in dist.entry_points if e.group == "pytest11"}
    assert plugins == {"halcyx_remote": "halcyx_remote.testing.pytest_plugin"}
    files = {str(f) for f in dist.files or ()}
    assert {"halcyx_remote_cli/cli.py", "halcyx_remote_cli/__main__.py",
            "halcyx_remote-stubs/__init__.pyi", "halcyx_remote-stubs/py.typed",
            "halcyx_remote/py.typed", "halcyx_remote/testing/server.py",
            "halcyx_remote/testing/pytest_plugin.py"} <= files
    assert any(f.startswith("halcyx_remote/__init__.") and f.endswith(".so") for f in files)


@pytest.mark.asyncio
async def test_reconnect_example_comes_back_after_the_gateway_restarts(caplog: pytest.LogCaptureFixture) -> None:
    caplog.set_level(logging.INFO, logger="halcyx_sim")
    sim = Simulator(secret=SECRET, port=0)
    await sim.start()
    port, token = sim.port, sim.token("reconnect-tester")
    base = {k: v for k, v in os.environ.items() if not k.startswith("HALCYX_")}
    process = await asyncio.create_subprocess_exec(
        sys.executable, str(REPO / "examples/reconnect.py"), "--url", sim.url, "--rounds", "6",
        "--every", "0.05", "--ping-interval", "0.5", "--backoff", "0.05", "--backoff-cap", "0.2",
        cwd=REPO, env={**base, "HALCYX_TOKEN": token},
        stdout=asyncio.subprocess.PIPE, stderr=asyncio.subprocess.PIPE,
    )
    assert process.stdout is not None and process.stderr is not None
    lines: list[str] = []

    async def until(prefix: str) -> None:
        while not lines or not lines[-1].startswith(prefix):
            line = (await process.stdout.readline()).decode()  # type: ignore[union-attr]
            assert line, f"the example ended early: {lines}"
            lines.append(line.rstrip("\n"))

    try:
        await asyncio.wait_for(until("round 2:"), RUN_TIMEOUT)
        await sim.close()  # every session ends (code 1001); the port refuses for a while
        await asyncio.wait_for(until("reconnecting in "), RUN_TIMEOUT)
        await asyncio.wait_for(until("cannot connect"), RUN_TIMEOUT)
        sim = Simulator(secret=SECRET, port=port)
        await sim.start()
        rest, err = await asyncio.wait_for(process.communicate(), RUN_TIMEOUT)
    finally:
        if process.returncode is None:
            process.kill()
            await process.wait()
        await sim.close()
    lines += rest.decode().splitlines()
    assert process.returncode == 0, err.decode()
    assert lines[0] == f"connected to ws://127.0.0.1:{port}/"
    # Lost while a call waited for its reply, or found lost by the next call.
    lost = [line for line in lines if line.startswith("connection lost")]
    assert lost in (
        ["connection lost (unknown: no response)"],
        ["connection lost (message sending error, reason: send failed because receiver is gone)"],
    ), lines
    assert lines[-1].startswith("round 6: Halcyx Simulator ")
    assert lines.count(f"connected to ws://127.0.0.1:{port}/") == 2
    endings = await _session_endings(caplog, 2)
    assert len(endings) == 2
    assert endings[0].endswith("closed by the gateway (code 1001)")
    # Leaving `async with` at the end closes the session normally.
    assert endings[1].endswith("closed by the client (normal closure, code 1000)")
