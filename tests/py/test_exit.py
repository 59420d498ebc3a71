"""Processes that end while sessions are open and calls are in flight: they must neither crash
nor hang, whichever way they end."""

from __future__ import annotations

import asyncio
import signal
import sys
import textwrap

import pytest

from gateway import BASIC_SYSTEM_INFO, MANUALLY_TRIGGER_SCRIPT, PLAY_SEQUENCE, TOKEN, Gateway, Request, reply_text

pytestmark = [pytest.mark.asyncio, pytest.mark.timeout(120)]

RUNS = 3
EXIT_TIMEOUT = 30
LOST = "['message sending error, reason: send failed because receiver is gone', 'unknown: no response']"

# argv: url, ending, "log" to send every record to stderr or "quiet"
CHILD = textwrap.dedent(
    """
    import asyncio, logging, sys, threading
    import halcyx_remote

    url, ending, log = sys.argv[1:4]
    if log == "log":
        logging.basicConfig(level=1, stream=sys.stderr)
    TOKEN = %r
    KEEP = []  # sessions and futures that live until the interpreter's own teardown

    async def calls_in_flight():
        conns = [await halcyx_remote.connect(url, TOKEN) for _ in range(2)]
        KEEP.extend(conns)
        for conn in conns:
            KEEP.append(conn.query("{ hang }"))  # holds the lock: the rest queue behind it
            KEEP.append(conn.query_system_info())
            KEEP.append(conn.start_script("/s"))
            KEEP.append(conn.post_message("c", "[1]"))
            KEEP.append(conn.play_sequence("/p"))
        KEEP.append(halcyx_remote.connect(url, TOKEN))  # a connect under way
        print("ready", flush=True)

    async def main():
        await calls_in_flight()
        if ending == "return":
            return
        if ending == "sys.exit":
            sys.exit(3)
        if ending == "raise-interrupt":
            raise KeyboardInterrupt
        if ending == "session-lost":
            # The gateway ends both sessions; every call fails and the process ends.
            calls = [f for f in KEEP[2:-1]]
            outcomes = await asyncio.gather(*calls, return_exceptions=True)
            print(sorted({str(o) for o in outcomes}), flush=True)
            return
        await asyncio.Event().wait()  # until SIGINT

    if ending == "thread-loop":
        # The calls belong to a loop that still runs in a daemon thread when the process ends.
        ready = threading.Event()
        async def in_thread():
            await calls_in_flight()
            ready.set()
            await asyncio.Event().wait()
        threading.Thread(target=asyncio.run, args=(in_thread(),), daemon=True).start()
        ready.wait()
        sys.exit(0)
    asyncio.run(main())
    """
    % TOKEN
)


DATA = {
    BASIC_SYSTEM_INFO: {"system": {"serial": "S", "version": "V"}},
    MANUALLY_TRIGGER_SCRIPT: {"manuallyTriggerScript": {"script": {"status": "RUNNING"}}},
    PLAY_SEQUENCE: {"playSequence": {"id": "seq"}},
}


def _answer_right_away(request: Request) -> str | None:
    return reply_text(request.id, {"data": DATA.get(request.envelope["document"])})


def _never_answer(request: Request) -> str | None:
    return None


RESPONDERS = {"answered": _answer_right_away, "unanswered": _never_answer}


def _end_session(request: Request) -> str | None:
    return "not an envelope"


async def _run_child(gateway: Gateway, ending: str, log: str = "quiet") -> tuple[int, str, str]:
    proc = await asyncio.create_subprocess_exec(
        sys.executable, "-c", CHILD, gateway.url, ending, log,
        stdout=asyncio.subprocess.PIPE, stderr=asyncio.subprocess.PIPE,
    )
    first_line = b""
    try:
        assert proc.stdout is not None
        if ending == "sigint":
            first_line = await asyncio.wait_for(proc.stdout.readline(), EXIT_TIMEOUT)
            while not any(s.requests for s in gateway.sessions):  # a request is on the wire
                await asyncio.sleep(0.01)
            proc.send_signal(signal.SIGINT)
        out, err = await asyncio.wait_for(proc.communicate(), EXIT_TIMEOUT)
    except asyncio.TimeoutError:
        proc.kill()
        await proc.wait()
        pytest.fail(f"the process did not end within {EXIT_TIMEOUT}s ({ending})")
    assert proc.returncode is not None
    return proc.returncode, (first_line + out).decode(), err.decode()


def _assert_no_crash_report(err: str) -> None:
    for sign in ("Fatal Python error", "Segmentation fault", "Aborted", "Exception ignored", "terminate called"):
        assert sign not in err, err


@pytest.mark.parametrize("run", range(RUNS))
@pytest.mark.parametrize(
    ("ending", "returncode"),
    [
        pytest.param("return", 0, id="normal-exit"),
        pytest.param("sys.exit", 3, id="sys-exit"),
        pytest.param("thread-loop", 0, id="loop-in-daemon-thread"),
    ],
)
@pytest.mark.parametrize("replies", ["answered", "unanswered"])
async def test_exit_with_calls_in_flight(
    gateway: Gateway, ending: str, returncode: int, replies: str, run: int
) -> None:
    # Answered: replies race with the process's teardown. Unanswered: nothing ever comes.
    gateway.responder = RESPONDERS[replies]
    code, out, err = await _run_child(gateway, ending)
    assert (code, out, err) == (returncode, "ready\n", "")


@pytest.mark.parametrize("run", range(RUNS))
@pytest.mark.parametrize("ending", ["raise-interrupt", "sigint"])
@pytest.mark.parametrize("replies", ["answered", "unanswered"])
async def test_keyboard_interrupt_with_calls_in_flight(gateway: Gateway, ending: str, replies: str, run: int) -> None:
    gateway.responder = RESPONDERS[replies]
    code, out, err = await _run_child(gateway, ending)
    assert code in (-signal.SIGINT, 128 + signal.SIGINT), (code, err)
    assert out == "ready\n"
    assert err.rstrip().endswith("KeyboardInterrupt"), err
    _assert_no_crash_report(err)


@pytest.mark.parametrize("run", range(RUNS))
async def test_exit_with_trace_logging_and_a_lost_session(gateway: Gateway, run: int) -> None:
    # Records keep coming from the runtime while the process ends; every one goes to stderr.
    gateway.responder = _end_session
    code, out, err = await _run_child(gateway, "session-lost", "log")
    assert code == 0, err
    assert out == f"ready\n{LOST}\n"
    assert "Level 5:halcyx_remote.client:Sending message: " in err
    assert "WARNING:halcyx_remote.client:message handler error, shutting down: " in err
    assert TOKEN not in err
    _assert_no_crash_report(err)


async def test_lost_session_prints_nothing_unless_logging_is_configured(gateway: Gateway) -> None:
    gateway.responder = _end_session
    code, out, err = await _run_child(gateway, "session-lost")
    assert (code, out, err) == (0, f"ready\n{LOST}\n", "")
