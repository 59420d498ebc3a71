"""Processes that end while sessions are open and calls are in flight: they must neither crash
nor hang, whichever way they end."""

from __future__ import annotations

import asyncio
import signal
import sys
import textwrap

import pytest

from conftest import run_python
from gateway import BASIC_SYSTEM_INFO, MANUALLY_TRIGGER_SCRIPT, PLAY_SEQUENCE, TOKEN, Gateway, Request, reply_text

pytestmark = [pytest.mark.asyncio, pytest.mark.timeout(120), pytest.mark.every_python]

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


# argv: url, which API the daemon threads call through. Four daemon threads call without a
# pause (one cancels every other call, so late replies are dropped and logged) while every record
# goes to a handler that does I/O: the interpreter lock changes hands inside the module's calls
# all the time, and the process exits in the middle of it.
DAEMONS_CHILD = textwrap.dedent(
    """
    import asyncio, logging, os, sys, threading, time
    import halcyx_remote, halcyx_remote.sync

    url, api = sys.argv[1:3]
    TOKEN = %r

    class WritingHandler(logging.Handler):
        def emit(self, record):
            with open(os.devnull, "a") as sink:
                sink.write(self.format(record) + "\\n")

    logging.basicConfig(level=1, handlers=[WritingHandler()])
    running = threading.Semaphore(0)

    def asyncio_calls(cancelling):
        async def calls():
            conn = await halcyx_remote.connect(url, TOKEN)
            running.release()
            while True:
                if cancelling:
                    conn.query_system_info().cancel()
                await conn.query_system_info()
        asyncio.run(calls())

    def blocking_calls(cancelling):
        conn = halcyx_remote.sync.connect(url, TOKEN)
        running.release()
        while True:
            try:
                conn.query_system_info(timeout=0.0005 if cancelling else None)
            except TimeoutError:
                pass

    calls = asyncio_calls if api == "asyncio" else blocking_calls
    for i in range(4):
        threading.Thread(target=calls, args=(i == 0,), daemon=True).start()
    for _ in range(4):
        running.acquire()
    time.sleep(0.05)
    print("exiting", flush=True)
    """
    % TOKEN
)

DAEMON_EXITS = 10


@pytest.mark.timeout(300)
@pytest.mark.parametrize("api", ["asyncio", "sync"])
async def test_exit_while_daemon_threads_are_inside_calls(gateway: Gateway, api: str) -> None:
    # A daemon thread that the interpreter ends at exit unwinds through the module: nothing may
    # catch that unwind, nor release Python objects without the interpreter lock on the way.
    gateway.responder = _answer_right_away
    for run in range(DAEMON_EXITS):
        code, out, err = await run_python(DAEMONS_CHILD, gateway.url, api, limit=EXIT_TIMEOUT)
        assert (code, out) == (0, "exiting\n"), f"exit {run}: {code}\n{err[-3000:]}"
        _assert_no_crash_report(err)


# argv: url, where the blocking call is made. Each place runs while the interpreter exits, on
# the thread that finalizes it; the call must be served (the runtime needs no interpreter lock
# to serve it) and the process must end.
SHUTDOWN_CALL_CHILD = textwrap.dedent(
    """
    import atexit, sys, weakref

    url, where = sys.argv[1:3]
    TOKEN = %r

    def call(conn):
        info = conn.query_system_info(timeout=10)
        conn.close(timeout=10)
        print(where, info.serial, flush=True)

    if where == "atexit-registered-before-import":
        atexit.register(lambda: call(halcyx_remote.sync.connect(url, TOKEN, timeout=10)))
    # weakref.finalize runs its finalizers from an atexit hook of its own, registered with the
    # first finalizer: here before the module's.
    class Target:
        pass
    FIRST = Target()
    weakref.finalize(FIRST, lambda: None)

    import halcyx_remote.sync

    class Holder:
        def __init__(self):
            self.conn = halcyx_remote.sync.connect(url, TOKEN, timeout=10)
        def __del__(self):
            call(self.conn)

    if where == "module-global-finalizer":
        HOLDER = Holder()  # finalized as the interpreter clears its modules
    elif where == "weakref-finalize":
        TARGET = Target()
        weakref.finalize(TARGET, call, halcyx_remote.sync.connect(url, TOKEN, timeout=10))
    elif where == "atexit-registered-after-import":
        atexit.register(lambda: call(halcyx_remote.sync.connect(url, TOKEN, timeout=10)))
    """
    % TOKEN
)


@pytest.mark.parametrize(
    "where",
    ["module-global-finalizer", "atexit-registered-before-import", "atexit-registered-after-import", "weakref-finalize"],
)
async def test_blocking_call_made_while_the_interpreter_exits_is_served(gateway: Gateway, where: str) -> None:
    gateway.responder = _answer_right_away
    code, out, err = await run_python(SHUTDOWN_CALL_CHILD, gateway.url, where, limit=EXIT_TIMEOUT)
    assert (code, out) == (0, f"{where} S\n"), err
    _assert_no_crash_report(err)
