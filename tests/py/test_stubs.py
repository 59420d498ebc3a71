"""The shipped stubs as a type checker sees them: typed code that uses the module (and the
testing kit, typed inline beside the stubs) as it works passes `mypy --strict`, and uses that
would fail at run time are flagged."""

from __future__ import annotations

import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

pytestmark = pytest.mark.timeout(180)

GOOD = '''
from __future__ import annotations

import asyncio
from typing import TYPE_CHECKING

import halcyx_remote

if TYPE_CHECKING:
    from halcyx_remote._types import HalcyxSystemInfo, PlayingSequence, Script


async def main(url: str, token: str) -> str | None:
    version: str = halcyx_remote.__version__
    halcyx = await halcyx_remote.connect(url, token, description=None)
    info: HalcyxSystemInfo = await halcyx.query_system_info()
    script: Script = await halcyx.start_script("/scripts/lights.js")
    sequence: PlayingSequence = await asyncio.wait_for(halcyx.play_sequence("/p"), 5)
    text: str = await halcyx.query("{ a }", variables_json=None)
    data = await halcyx.query_data("query ($x: [Int]) { a(x: $x) }", {"x": [1, 2], "y": {"z": (None, 2.5, "s")}})
    print(data["a"])
    await halcyx.post_message("c", "1")
    try:
        await halcyx.stop_script("/s")
    except halcyx_remote.HalcyxError as error:
        if error.kind == "graphql" and error.graphql_errors is not None:
            return str(error.graphql_errors[0]["message"]) + str(error.data)
        if error.kind in ("session_lost", "no_response"):
            return None
        raise
    print(version, info.serial, info.version, info.name, script, sequence.id, text)
    return info.name


async def simulated() -> int:
    from halcyx_remote.testing import Simulator, State

    async with Simulator() as sim:
        halcyx = await halcyx_remote.connect(sim.url, sim.token("tester"))
        sim.delay(0.5, path="system")
        sim.fail("offline", operation="PlaySequence", code="UNAVAILABLE")
        await sim.close_sessions(1012)
        state: State = sim.state()
        print(halcyx.closed, state.scripts["/scripts/lights.js"], state.messages.get("cues"))
        return state.sessions[0].replies


def blocking(url: str, token: str) -> str:
    from halcyx_remote import sync

    with sync.connect(url, token, timeout=5, ping_interval=10.0) as halcyx:
        info: HalcyxSystemInfo = halcyx.query_system_info(timeout=1.5)
        sequence: PlayingSequence = halcyx.play_sequence("/p")
        closed: bool = halcyx.closed
        data = halcyx.query_data("{ a }", {"x": 1}, timeout=2)
        return halcyx.query("{ a }", None, timeout=2) + info.serial + sequence.id + str(closed) + str(data)
'''

# Each line that fails at run time, and the error mypy gives for it.
BAD = [
    ("from halcyx_remote import Script", 'Module "halcyx_remote" does not explicitly export attribute "Script"'),
    ("from halcyx_remote import HalcyxSystemInfo",
     'Module "halcyx_remote" does not explicitly export attribute "HalcyxSystemInfo"'),
    ("x = halcyx_remote.PlayingSequence", 'Module "halcyx_remote" does not explicitly export attribute "PlayingSequence"'),
    ("k: int = halcyx_remote.HalcyxError('x').kind",
     'Incompatible types in assignment (expression has type "Literal['),
    ("b = halcyx_remote.HalcyxError('x').kind == 'sesion_lost'", "Non-overlapping equality check"),
    ("halcyx_remote.connect('ws://h/')", 'Missing positional argument "auth_token"'),
    ("halcyx_remote.sync.connect('ws://h/', 't', None, 5)", "Too many positional arguments"),
    ("s: str = halcyx_remote.sync.connect('ws://h/', 't').post_message('c', '1')",
     '"post_message" of "Halcyx" does not return a value'),
    ("halcyx_remote.sync.connect('ws://h/', 't').query_data('{ a }', '{\"x\": 1}')",
     'Argument 2 to "query_data" of "Halcyx" has incompatible type "str"'),
    ("halcyx_remote.sync.connect('ws://h/', 't').query_data('{ a }', {1: 2})", 'Dict entry 0 has incompatible type'),
]


def mypy(tmp_path: Path, name: str, source: str) -> subprocess.CompletedProcess[str]:
    path = tmp_path / name
    path.write_text(source)
    return subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--no-error-summary", "--cache-dir", str(tmp_path / "cache"),
         str(path)],
        capture_output=True, text=True, timeout=150, cwd=tmp_path,
    )


def test_typed_use_passes_mypy_strict(tmp_path: Path) -> None:
    result = mypy(tmp_path, "good.py", textwrap.dedent(GOOD))
    assert result.returncode == 0, result.stdout + result.stderr


def test_uses_that_fail_at_run_time_are_flagged(tmp_path: Path) -> None:
    source = "import halcyx_remote\n" + "".join(line + "\n" for line, _ in BAD)
    result = mypy(tmp_path, "bad.py", source)
    errors = [line for line in result.stdout.splitlines() if ": error: " in line]
    for number, (line, message) in enumerate(BAD, start=2):
        flagged = [e for e in errors if e.startswith(f"bad.py:{number}:")]
        assert flagged and message in flagged[0], (line, errors)
    assert len({e.split(":")[1] for e in errors}) == len(BAD), errors
