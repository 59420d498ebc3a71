"""The testing kit's fault switches, each shown through what the module does under it (the
error's kind and text, `closed`, the keepalive ending a frozen session), with the simulator's
state and reset, its thread-backed form under the blocking API, and the pytest plugin running
the README's example tests."""

from __future__ import annotations

import asyncio
import importlib.metadata
import json
import logging
from collections.abc import AsyncIterator, Callable
from pathlib import Path
from typing import Any

import pytest
import pytest_asyncio

import halcyx_remote
import halcyx_remote.sync
from conftest import in_thread, run_python
from halcyx_remote.testing import Simulator, SimulatorThread

pytestmark = pytest.mark.timeout(30)

REPO = Path(__file__).resolve().parents[2]
# Longer than any test: a delay that outlasts the call it holds up.
FOREVER = 600.0
NO_RESPONSE = "unknown: no response"
RECEIVER_GONE = "message sending error, reason: send failed because receiver is gone"


@pytest_asyncio.fixture
async def sim(strict_loop: asyncio.AbstractEventLoop) -> AsyncIterator[Simulator]:
    async with Simulator() as simulator:
        yield simulator


async def until(condition: Callable[[], bool]) -> None:
    """Waits for `condition`; the test's timeout bounds the wait."""
    while not condition():
        await asyncio.sleep(0.01)


async def failure(call: Any) -> halcyx_remote.HalcyxError:
    with pytest.raises(halcyx_remote.HalcyxError) as raised:
        await call
    return raised.value


@pytest.mark.asyncio
@pytest.mark.parametrize(
    "target", [{"operation": "BasicSystemInfo"}, {"path": "system"}, {"path": "system.serial"}],
    ids=["operation", "path", "nested path"],
)
async def test_delay_holds_its_requests_only_and_a_bounded_call_leaves_the_session_usable(
    sim: Simulator, target: dict[str, str]
) -> None:
    halcyx = await halcyx_remote.connect(sim.url, sim.token())
    sim.delay(FOREVER, **target)
    with pytest.raises(asyncio.TimeoutError):
        await asyncio.wait_for(halcyx.query_system_info(), 0.2)
    # Another operation is answered while the delayed one still waits on the gateway.
    await halcyx.start_script("/scripts/lights.js")
    assert sim.state().scripts["/scripts/lights.js"] == "RUNNING"
    sim.delay(0, **target)
    assert (await halcyx.query_system_info()).serial == "HX-SIM-0001"
    assert not halcyx.closed
    await halcyx.close()


@pytest.mark.asyncio
async def test_delay_of_every_request_holds_a_blocking_call_until_its_timeout(sim: Simulator) -> None:
    blocking = await in_thread(halcyx_remote.sync.connect, sim.url, sim.token())
    sim.delay(FOREVER)
    with pytest.raises(TimeoutError):
        await in_thread(blocking.play_sequence, "/projects/show", timeout=0.2)
    assert not blocking.closed
    sim.clear_faults()
    # The delayed request takes effect only when its delay is over: this one comes first.
    assert (await in_thread(blocking.play_sequence, "/projects/show")).id == "seq-1"
    await in_thread(blocking.close)


@pytest.mark.asyncio
@pytest.mark.parametrize(
    ("target", "call", "path"),
    [
        ({"path": "system"}, lambda h: h.query_system_info(), ["system"]),
        ({"path": "playSequence"}, lambda h: h.play_sequence("/projects/show"), ["playSequence"]),
        ({"operation": "ManuallyTriggerScript"}, lambda h: h.start_script("/scripts/lights.js"), None),
        ({}, lambda h: h.post_message("cues", "1"), None),
    ],
    ids=["field", "another field", "operation", "every request"],
)
async def test_fail_answers_with_a_graphql_error_the_module_raises_as_kind_graphql(
    sim: Simulator, target: dict[str, str], call: Callable[[Any], Any], path: list[str] | None
) -> None:
    halcyx = await halcyx_remote.connect(sim.url, sim.token())
    sim.fail("projector offline", code="UNAVAILABLE", **target)
    error = await failure(call(halcyx))
    assert error.kind == "graphql"
    assert str(error).startswith('GraphQL errors: [Error { message: "projector offline"')
    assert error.graphql_errors is not None
    [graphql_error] = error.graphql_errors
    assert graphql_error["message"] == "projector offline"
    assert graphql_error["extensions"] == {"code": "UNAVAILABLE"}
    assert graphql_error["path"] == path
    # The connection stays usable, and turned off the switch is gone.
    sim.fail(None, **target)
    await call(halcyx)
    await halcyx.close()


@pytest.mark.asyncio
async def test_fail_shows_in_the_text_of_query_whose_errors_are_no_failure(sim: Simulator) -> None:
    halcyx = await halcyx_remote.connect(sim.url, sim.token())
    sim.fail("no serial today", path="system.serial")
    response = json.loads(await halcyx.query("{ system { serial name } }"))
    assert response["data"] is None
    [error] = response["errors"]
    assert (error["message"], error["path"]) == ("no serial today", ["system", "serial"])
    assert error["extensions"] == {"code": "INTERNAL_SERVER_ERROR"}
    await halcyx.close()


@pytest.mark.asyncio
async def test_dropped_replies_leave_calls_waiting_though_the_requests_ran(sim: Simulator) -> None:
    halcyx = await halcyx_remote.connect(sim.url, sim.token())
    sim.drop_replies(2)
    for path in ("/scripts/lights.js", "/scripts/sound.js"):
        with pytest.raises(asyncio.TimeoutError):
            await asyncio.wait_for(halcyx.start_script(path), 0.2)
    state = sim.state()
    assert state.scripts["/scripts/lights.js"] == state.scripts["/scripts/sound.js"] == "RUNNING"
    assert state.sessions[0].replies == 0
    # The third reply is sent again.
    assert (await halcyx.play_sequence("/projects/show")).id == "seq-1"
    await halcyx.close()


@pytest.mark.asyncio
@pytest.mark.parametrize(
    ("end", "code", "ended"),
    [
        ("close", 1011, "closed by the gateway (code 1011)"),
        ("close", 4000, "closed by the gateway (code 4000)"),
        ("cut", 1006, "connection lost without a close frame (code 1006)"),
    ],
)
async def test_sessions_closed_or_cut_end_the_waiting_call_and_the_connection(
    sim: Simulator, end: str, code: int, ended: str
) -> None:
    halcyx = await halcyx_remote.connect(sim.url, sim.token(), "to be ended")
    sim.delay(FOREVER, path="system")
    waiting = halcyx.query_system_info()
    await until(lambda: sim.state().sessions[0].waiting == 1)
    if end == "close":
        await sim.close_sessions(code, "going")
    else:
        sim.cut_sessions()
    error = await failure(waiting)
    assert (error.kind, str(error)) == ("no_response", NO_RESPONSE)
    assert halcyx.closed
    error = await failure(halcyx.start_script("/scripts/lights.js"))
    assert (error.kind, str(error)) == ("session_lost", RECEIVER_GONE)
    await until(lambda: sim.state().sessions[0].ended is not None)
    [session] = sim.state().sessions
    assert (session.description, session.close_code, session.ended) == ("to be ended", code, ended)
    # A new connection works.
    new = await halcyx_remote.connect(sim.url, sim.token())
    await new.play_sequence("/projects/show")
    await new.close()


@pytest.mark.asyncio
async def test_freeze_leaves_the_call_waiting_until_the_keepalive_ends_the_session(
    sim: Simulator, caplog: pytest.LogCaptureFixture
) -> None:
    caplog.set_level(logging.WARNING, logger="halcyx_remote")
    halcyx = await halcyx_remote.connect(sim.url, sim.token(), ping_interval=0.2)
    sim.freeze()
    error = await failure(halcyx.query_system_info())
    assert (error.kind, str(error)) == ("no_response", NO_RESPONSE)
    assert halcyx.closed
    assert any("keepalive timeout, shutting down" in r.getMessage() for r in caplog.records)
    # Frozen, the gateway holds new connections in their handshake.
    with pytest.raises(asyncio.TimeoutError):
        await asyncio.wait_for(halcyx_remote.connect(sim.url, sim.token()), 0.3)
    sim.thaw()
    # Thawed, it reads on: it finds the first connection gone without a close frame.
    await until(lambda: sim.state().sessions[0].ended is not None)
    assert sim.state().sessions[0].close_code == 1006
    again = await halcyx_remote.connect(sim.url, sim.token())
    assert (await again.query_system_info()).serial == "HX-SIM-0001"
    await again.close()


@pytest.mark.asyncio
async def test_unanswered_pings_end_an_idle_session_by_keepalive(
    sim: Simulator, caplog: pytest.LogCaptureFixture
) -> None:
    caplog.set_level(logging.WARNING, logger="halcyx_remote")
    halcyx = await halcyx_remote.connect(sim.url, sim.token(), ping_interval=0.1)
    # Requests are still answered: only pongs are held back.
    sim.answer_pings(False)
    assert (await halcyx.play_sequence("/projects/show")).id == "seq-1"
    await until(lambda: halcyx.closed)
    assert any("keepalive timeout, shutting down" in r.getMessage() for r in caplog.records)
    error = await failure(halcyx.query_system_info())
    assert (error.kind, str(error)) == ("session_lost", RECEIVER_GONE)
    await until(lambda: sim.state().sessions[0].ended is not None)
    assert sim.state().sessions[0].close_code == 1006


@pytest.mark.asyncio
async def test_refused_tokens_fail_connect_as_communication_errors_and_spare_open_sessions(
    sim: Simulator,
) -> None:
    open_one = await halcyx_remote.connect(sim.url, sim.token())
    sim.refuse_tokens("maintenance until noon")
    error = await failure(halcyx_remote.connect(sim.url, sim.token()))
    assert (error.kind, str(error)) == ("communication", "Communication error: HTTP error: 401 Unauthorized")
    with pytest.raises(halcyx_remote.HalcyxError, match="401 Unauthorized"):
        await in_thread(halcyx_remote.sync.connect, sim.url, sim.token())
    assert (await open_one.query_system_info()).name == "Halcyx Simulator"
    sim.refuse_tokens(None)
    second = await halcyx_remote.connect(sim.url, sim.token())
    await asyncio.gather(open_one.close(), second.close())
    assert len(sim.state().sessions) == 2


@pytest.mark.asyncio
async def test_state_and_reset(sim: Simulator) -> None:
    async with await halcyx_remote.connect(sim.url, sim.token("alice"), "rig") as halcyx:
        await halcyx.start_script("/scripts/broken.js")
        await halcyx.post_message("cues", '{"cue": 1}')
        await halcyx.post_message("cues", "null")
        await halcyx.play_sequence("/projects/demo")
    still_open = await halcyx_remote.connect(sim.url, sim.token("bob"))
    sim.delay(FOREVER)
    sim.refuse_tokens("no")
    state = sim.state()
    assert state.scripts["/scripts/broken.js"] == "ERROR"
    assert state.messages == {"cues": [{"cue": 1}, None]}
    assert [(s.id, s.project_path) for s in state.sequences] == [("seq-1", "/projects/demo")]
    first, second = state.sessions
    assert (first.subject, first.description, first.replies, first.close_code) == ("alice", "rig", 4, 1000)
    assert first.ended == "closed by the client (normal closure, code 1000)"
    assert (second.subject, second.ended, second.close_code) == ("bob", None, None)
    # The snapshot is a copy: later changes do not show in it.
    sim.reset()
    assert state.messages == {"cues": [{"cue": 1}, None]}
    state = sim.state()
    assert set(state.scripts.values()) == {"LOADED"}
    assert (state.messages, state.sequences) == ({}, [])
    assert [s.subject for s in state.sessions] == ["bob"]
    # Every switch is off again: the open session is answered, new tokens are taken.
    assert (await still_open.play_sequence("/projects/show")).id == "seq-1"
    await (await halcyx_remote.connect(sim.url, sim.token())).close()
    await still_open.close()


@pytest.mark.parametrize(
    "switch",
    [
        lambda s: s.delay(-1),
        lambda s: s.delay(float("inf")),
        lambda s: s.delay(1, operation="A", path="b"),
        lambda s: s.drop_replies(-1),
    ],
    ids=["negative delay", "endless delay", "operation and path", "negative count"],
)
def test_switches_refuse_what_they_cannot_mean(switch: Callable[[Simulator], None]) -> None:
    with pytest.raises(ValueError):
        switch(Simulator())


def test_the_thread_backed_simulator_serves_blocking_code() -> None:
    with SimulatorThread() as sim:
        assert sim.url.startswith("ws://127.0.0.1:")
        with halcyx_remote.sync.connect(sim.url, sim.token(), "blocking") as halcyx:
            sim.drop_replies(1)
            with pytest.raises(TimeoutError):
                halcyx.start_script("/scripts/doors.js", timeout=0.2)
            assert sim.state().scripts["/scripts/doors.js"] == "RUNNING"
            sim.fail("nope", path="system")
            with pytest.raises(halcyx_remote.HalcyxError) as raised:
                halcyx.query_system_info()
            assert raised.value.kind == "graphql"
            sim.reset()
            sim.cut_sessions()
            with pytest.raises(halcyx_remote.HalcyxError) as raised:
                halcyx.query_system_info()
            assert raised.value.kind in ("no_response", "session_lost")
        [session] = sim.state().sessions
        assert (session.description, session.close_code) == ("blocking", 1006)
    with pytest.raises(RuntimeError, match="not running"):
        sim.state()


def _plugin_is_installed() -> bool:
    return any(
        e.value == "halcyx_remote.testing.pytest_plugin"
        for e in importlib.metadata.entry_points(group="pytest11")
    )


@pytest.mark.asyncio
async def test_the_plugin_runs_the_readme_example_tests(tmp_path: Path) -> None:
    """The README's test file, with the plugin's fixtures and two fault switches, passes in
    a pytest of its own (the plugin taken from the installed package, else named)."""
    readme = (REPO / "README.md").read_text()
    section = readme[readme.index("## Testing your code"):]
    start = section.index("```python\n") + len("```python\n")
    (tmp_path / "test_show.py").write_text(section[start:section.index("```\n", start)])
    plugin = [] if _plugin_is_installed() else ["-p", "halcyx_remote.testing.pytest_plugin"]
    code, out, err = await run_python(
        "import sys, pytest; sys.exit(pytest.main(sys.argv[1:]))",
        "-q", "-p", "no:cacheprovider", *plugin, "--rootdir", str(tmp_path),
        str(tmp_path / "test_show.py"),
        limit=120,  # a fresh pytest and four tests against simulators, on a machine that may be busy
    )
    assert code == 0, out + err
    assert "4 passed" in out, out


IMPORT = "from halcyx_remote.testing import Simulator"
COMMAND = "import runpy; runpy.run_module('halcyx_remote.testing', run_name='__main__')"


@pytest.mark.asyncio
@pytest.mark.parametrize(
    ("missing", "use"),
    [("websockets", IMPORT), ("graphql", IMPORT), ("jwt", IMPORT), ("websockets", COMMAND)],
    ids=["websockets", "graphql-core", "PyJWT", "command"],
)
async def test_without_the_extra_the_kit_names_it_and_the_plugin_still_loads(missing: str, use: str) -> None:
    block = f"import sys; sys.modules[{missing!r}] = None; "
    code, _, err = await run_python(block + "import halcyx_remote.testing.pytest_plugin; " + use, limit=20)
    assert code != 0
    assert f"{missing!r}" in err and 'pip install "halcyx_remote[testing]"' in err, err
