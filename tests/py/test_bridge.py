"""The asyncio bridge under the patterns real programs use: threads that churn short-lived event
loops over shared connections, fork and fork-based process pools, loops that close with calls
under way or are dropped without close(), memory exhaustion, Ctrl-C while the module cleans up,
loops that cannot watch a descriptor, and subinterpreters. Where a crash or a hang is possible
the case runs in a child process with a timeout."""

from __future__ import annotations

import asyncio
import gc
import json
import sys
import textwrap
import threading
import traceback

import pytest
import pytest_asyncio

import halcyx_remote
from conftest import run_python
from gateway import TOKEN, Gateway, Request, reply_text

pytestmark = [pytest.mark.asyncio, pytest.mark.timeout(120), pytest.mark.every_python]

CHILD_TIMEOUT = 60
HANG = "{ hang }"


def _echo(request: Request) -> str | None:
    """Answers every document with itself as data, except HANG, which is never answered, and
    "MiB <n>", answered with a text of n MiB."""
    document = request.envelope["document"]
    if document.startswith("MiB "):
        return reply_text(request.id, {"data": "x" * (int(document[4:]) << 20)})
    return None if document == HANG else reply_text(request.id, {"data": document})


def _result(document: str) -> str:
    """What `query` returns for `document` from an echoing gateway."""
    return json.dumps({"data": document, "errors": None}, separators=(",", ":"), ensure_ascii=False)


@pytest_asyncio.fixture
async def echo(gateway: Gateway) -> Gateway:
    gateway.responder = _echo
    return gateway


PRELUDE = textwrap.dedent(
    """
    import asyncio, gc, json, os, sys, threading, time
    import halcyx_remote
    url = sys.argv[1]
    TOKEN = %r
    def result(document):
        return json.dumps({"data": document, "errors": None}, separators=(",", ":"), ensure_ascii=False)
    async def call(conn, document):
        return await asyncio.wait_for(conn.query(document), 20)
    async def connect():
        return await halcyx_remote.connect(url, TOKEN)
    """
    % TOKEN
)


async def _child(script: str, *args: str, before: str = "") -> tuple[int, str, str]:
    """Runs before + PRELUDE + script in a fresh interpreter; fails the test if it does not end
    in time."""
    return await run_python(textwrap.dedent(before) + PRELUDE + textwrap.dedent(script), *args, limit=CHILD_TIMEOUT)


def _assert_no_crash_report(err: str) -> None:
    for sign in ("Fatal Python error", "Segmentation fault", "FATAL", "terminate called", "Exception ignored"):
        assert sign not in err, err


# Threads each running many short asyncio.run() loops over two shared connections, with a
# switch interval that hands the interpreter lock over all the time and an unraisable hook that
# gives it away too. A third of the loops close with their calls still under way.
CHURN = """
THREADS, LOOPS = 4, int(sys.argv[2])
sys.setswitchinterval(1e-6)
def hook(unraisable):
    time.sleep(0.001)
sys.unraisablehook = hook

async def connect_both():
    return [await halcyx_remote.connect(url, TOKEN) for _ in range(2)]
conns = asyncio.run(connect_both())
problems = []
# One count per thread: `+= 1` on a shared global is not atomic on older interpreters.
checked = [0] * THREADS

async def one(t, i):
    documents = ['{ m(k: "%d-%d-%d") }' % (t, i, n) for n in range(len(conns))]
    futures = [conn.query(d) for conn, d in zip(conns, documents)]
    if i % 3 == 0:
        return  # left behind
    texts = await asyncio.wait_for(asyncio.gather(*futures), 20)
    for d, text in zip(documents, texts):
        if text != result(d):
            problems.append((d, text))
        checked[t] += 1

def worker(t):
    for i in range(LOOPS):
        try:
            asyncio.run(one(t, i))
        except BaseException as e:
            problems.append(repr(e))

threads = [threading.Thread(target=worker, args=(t,)) for t in range(THREADS)]
for th in threads:
    th.start()
for th in threads:
    th.join()
# Every connection still answers: no lock is held by a call nobody waits for.
print(sum(checked), problems[:5], asyncio.run(call(conns[0], "{ end }")) == result("{ end }"))
"""


async def test_threads_churning_event_loops_lose_nothing(echo: Gateway) -> None:
    loops = 250
    code, out, err = await _child(CHURN, echo.url, str(loops))
    assert code == 0, err
    answered = 4 * (loops - len(range(0, loops, 3))) * 2
    assert out == f"{answered} [] True\n", err


FORK = """
import multiprocessing
mode = sys.argv[2]

async def fresh():
    conn = await asyncio.wait_for(halcyx_remote.connect(url, TOKEN), 20)
    return await call(conn, "{ child }")

def job(_):
    return asyncio.run(fresh()) == result("{ child }")

conn = None
async def first():
    global conn
    conn = await halcyx_remote.connect(url, TOKEN)
    return await call(conn, "{ parent }") == result("{ parent }")

print("parent", asyncio.run(first()), flush=True)
if mode == "pool":
    with multiprocessing.get_context("fork").Pool(2) as pool:
        print("pool", pool.map_async(job, range(4)).get(30), flush=True)
else:
    pid = os.fork()
    if pid == 0:
        if mode == "new":
            print("child", asyncio.run(fresh()) == result("{ child }"), flush=True)
        elif mode == "inherited":
            try:
                asyncio.run(call(conn, "{ inherited }"))
            except halcyx_remote.HalcyxError as e:
                print("child HalcyxError:", e.kind, e, flush=True)
        sys.exit(0)  # the interpreter's whole exit, in the child
    _, status = os.waitpid(pid, 0)
    print("exit", os.waitstatus_to_exitcode(status), flush=True)
print("after", asyncio.run(call(conn, "{ after }")) == result("{ after }"), flush=True)
"""

INHERITED = "this connection belongs to the process that opened it and cannot be used after fork()"


@pytest.mark.parametrize(
    ("mode", "lines"),
    [
        pytest.param("new", ["child True", "exit 0"], id="child-connects-anew"),
        pytest.param("inherited", [f"child HalcyxError: session_lost {INHERITED}", "exit 0"], id="inherited-connection"),
        pytest.param("exit", ["exit 0"], id="child-just-exits"),
        pytest.param("pool", ["pool [True, True, True, True]"], id="multiprocessing-fork-pool"),
    ],
)
async def test_fork_child_uses_the_module_and_parent_is_unaffected(echo: Gateway, mode: str, lines: list[str]) -> None:
    code, out, err = await _child(FORK, echo.url, mode)
    assert code == 0, err
    assert out.splitlines() == ["parent True", *lines, "after True"], err
    _assert_no_crash_report(err)
    assert not any(r.envelope["document"] == "{ inherited }" for s in echo.sessions for r in s.requests)


DROPPED_LOOPS = """
import weakref
def descriptors():
    return len(os.listdir("/proc/self/fd"))
conn = asyncio.run(connect())
def use_and_drop():
    loop = asyncio.new_event_loop()  # never closed
    assert loop.run_until_complete(call(conn, "{ x }")) == result("{ x }")
    return weakref.ref(loop)
# A worker lets go of the last loop's queue just after handing over its outcome: the count
# starts once the first loop is gone, and ends once all are.
first = use_and_drop()
for _ in range(100):
    gc.collect()
    if first() is None:
        break
    time.sleep(0.05)
before = descriptors()
refs = [use_and_drop() for _ in range(100)]
for _ in range(100):
    gc.collect()
    # Fewer than before is fine: the first loop's descriptor may close only now.
    alive, grown = sum(r() is not None for r in refs), max(0, descriptors() - before)
    if (alive, grown) == (0, 0):
        break
    time.sleep(0.05)
print(alive, grown)
"""


async def test_loops_dropped_without_close_are_freed(echo: Gateway) -> None:
    code, out, err = await _child(DROPPED_LOOPS, echo.url)
    assert (code, out) == (0, "0 0\n"), err


async def _in_thread_loop(main_of_loop: object) -> None:
    await asyncio.to_thread(asyncio.run, main_of_loop)


async def test_call_left_behind_by_a_closed_loop_is_cancelled(echo: Gateway, monkeypatch: pytest.MonkeyPatch) -> None:
    # The call holds the connection's lock, its reply never comes, and its loop closes without
    # anyone awaiting it: the next call, from another loop, must still go ahead. Its caller got
    # no answer, which is reported.
    reports: list[str] = []
    monkeypatch.setattr(sys, "unraisablehook", lambda u: reports.append(str(u.exc_value)))
    conn = await halcyx_remote.connect(echo.url, TOKEN)
    session = await echo.session()
    sent = threading.Event()

    async def leave_a_call_behind() -> None:
        conn.query(HANG)
        await asyncio.to_thread(sent.wait, 30)

    closed = asyncio.ensure_future(_in_thread_loop(leave_a_call_behind()))
    while not session.requests:
        await asyncio.sleep(0.01)
    sent.set()
    await closed
    assert await asyncio.wait_for(conn.query("{ next }"), 20) == _result("{ next }")
    assert [r.envelope["document"] for r in session.requests] == [HANG, "{ next }"]
    assert reports == ["halcyx_remote: the event loop closed before the outcome could be delivered"]


async def test_connect_finishing_after_its_loop_closed_ends_its_session(
    echo: Gateway, monkeypatch: pytest.MonkeyPatch
) -> None:
    # No later call is needed for the session to end; the report comes from a loop's own
    # drain, never from inside an unrelated call of the program.
    reports: list[tuple[str, list[str]]] = []
    monkeypatch.setattr(
        sys, "unraisablehook",
        lambda u: reports.append((str(u.exc_value), [f.filename for f, _ in traceback.walk_tb(u.exc_traceback)])),
    )
    echo.upgrade_gate = asyncio.Event()
    upgrading = threading.Event()

    async def leave_a_connect_behind() -> None:
        halcyx_remote.connect(echo.url, TOKEN)
        await asyncio.to_thread(upgrading.wait, 30)

    closed = asyncio.ensure_future(_in_thread_loop(leave_a_connect_behind()))
    while not echo.upgrades:
        await asyncio.sleep(0.01)
    upgrading.set()
    await closed
    echo.upgrade_gate.set()
    await asyncio.sleep(0.2)  # lets a session open if the connect still goes on
    for session in echo.sessions:
        await asyncio.wait_for(session.ended.wait(), 20)
    echo.upgrade_gate = None
    await halcyx_remote.connect(echo.url, TOKEN)  # a later call, which the report must not blame
    gc.collect()
    assert {text for text, _ in reports} <= {"halcyx_remote: the event loop closed before the outcome could be delivered"}
    assert len(reports) <= 1
    assert not [f for _, files in reports for f in files if f == __file__]


NO_LOOP = """
def threads():
    return len(os.listdir("/proc/self/task"))
before = threads()
try:
    halcyx_remote.connect(url, TOKEN)
except RuntimeError as e:
    print("RuntimeError", e)
print(threads() - before)
"""


async def test_connect_without_a_running_loop_starts_nothing(echo: Gateway) -> None:
    code, out, err = await _child(NO_LOOP, echo.url)
    assert (code, out) == (0, "RuntimeError no running event loop\n0\n"), err
    assert not echo.upgrades


# argv: the text's size and the room left for the call, in MiB.
MEMORY = """
import resource
conn = asyncio.run(connect())
text = "{ x }" + "\\n" * (int(sys.argv[2]) << 20)
with open("/proc/self/status") as f:
    vm = next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmSize:"))
resource.setrlimit(resource.RLIMIT_AS, (vm + (int(sys.argv[3]) << 20), resource.RLIM_INFINITY))
async def huge():
    try:
        future = conn.query(text)
    except MemoryError:
        print("MemoryError at the call", flush=True)
        return
    try:
        await asyncio.wait_for(future, 20)
        print("no error")
    except halcyx_remote.HalcyxError as e:
        print("HalcyxError", e.kind, e, flush=True)
asyncio.run(huge())
del text
resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
print(asyncio.run(call(conn, "{ y }")) == result("{ y }"))
"""


@pytest.mark.parametrize(
    ("size", "room", "outcome"),
    [
        # Room for Python's UTF-8 copy of the text, not for the call's own.
        pytest.param(300, 450, "MemoryError at the call", id="synchronous-half"),
        # Room for both copies of the call, not for the request the worker writes, where each
        # line break takes two bytes (the worker's need is then well apart from the call's,
        # whatever the C++ runtime's own copies).
        pytest.param(50, 150, "HalcyxError internal out of memory", id="on-a-worker"),
    ],
)
async def test_memory_exhaustion_fails_the_call_and_the_connection_goes_on(
    echo: Gateway, size: int, room: int, outcome: str
) -> None:
    code, out, err = await _child(MEMORY, echo.url, str(size), str(room))
    assert (code, out) == (0, f"{outcome}\nTrue\n"), err
    _assert_no_crash_report(err)


# A reply that the memory left cannot hold. Read whole but too large to decode, it ends its call
# and the session goes on; too large even to read, it ends the session, and the call with it,
# rather than leaving the call waiting for ever.
REPLY_MEMORY = """
import resource
conn = asyncio.run(connect())
with open("/proc/self/status") as f:
    vm = next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmSize:"))
resource.setrlimit(resource.RLIMIT_AS, (vm + (int(sys.argv[3]) << 20), resource.RLIM_INFINITY))
async def ask(document):
    try:
        text = await asyncio.wait_for(conn.query(document), 20)
        return "same" if text == result(document) else "answered"
    except halcyx_remote.HalcyxError as e:
        return f"HalcyxError {e.kind} {e}"
print(asyncio.run(ask("MiB " + sys.argv[2])), flush=True)
resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
print(asyncio.run(ask("{ y }")))
"""


@pytest.mark.parametrize(
    ("size", "room", "outcome"),
    [
        pytest.param(40, 70, "HalcyxError internal out of memory\nsame", id="decoding-the-reply"),
        pytest.param(40, 20, "HalcyxError no_response unknown: no response\n"
                     "HalcyxError session_lost message sending error, reason: send failed because receiver is gone",
                     id="reading-the-reply"),
    ],
)
async def test_memory_exhaustion_reading_a_reply_never_leaves_the_call_waiting(
    echo: Gateway, size: int, room: int, outcome: str, monkeypatch: pytest.MonkeyPatch
) -> None:
    # One heap for every thread and large blocks always mapped afresh, so that what runs out is
    # the limit on address space (a thread's own heap would serve from space it reserved before).
    monkeypatch.setenv("GLIBC_TUNABLES", "glibc.malloc.mmap_threshold=131072:glibc.malloc.arena_max=1")
    code, out, err = await _child(REPLY_MEMORY, echo.url, str(size), str(room))
    assert (code, out) == (0, outcome + "\n"), err
    _assert_no_crash_report(err)


@pytest.mark.parametrize("where", ["token", "description"])
async def test_header_too_long_for_the_websocket_client_is_a_halcyx_error(echo: Gateway, where: str) -> None:
    long = "t" * 70_000
    args = (long, None) if where == "token" else (TOKEN, long)
    with pytest.raises(halcyx_remote.HalcyxError) as caught:
        await halcyx_remote.connect(echo.url, *args)
    assert str(caught.value) == "Communication error: field value too large"
    assert not echo.upgrades


# A KeyboardInterrupt that arrives while the module runs Python code of its own (here raised by
# that code itself, where a Ctrl-C would show) reaches the program.
INTERRUPT = """
import logging
where = sys.argv[2]
logger = logging.getLogger("halcyx_remote.client")
fired = []
def interrupt_once():
    if not fired:
        fired.append(1)
        raise KeyboardInterrupt
if where == "log-record":
    class Interrupting(logging.Handler):
        def emit(self, record):
            interrupt_once()
    logger.addHandler(Interrupting())
    logger.setLevel(1)
else:
    def level():
        interrupt_once()
        return logging.WARNING
async def main():
    conn = await halcyx_remote.connect(url, TOKEN)
    if where == "level":
        logger.getEffectiveLevel = level
        logger.setLevel(logging.NOTSET)  # a level change: the module looks the level up again
    for i in range(20):
        await call(conn, "{ x }")
asyncio.run(main())
print("carried on")
"""


@pytest.mark.parametrize("where", ["log-record", "level"])
async def test_keyboard_interrupt_during_the_modules_python_calls_propagates(echo: Gateway, where: str) -> None:
    code, out, err = await _child(INTERRUPT, echo.url, where)
    assert out == "", err
    assert code != 0
    assert err.rstrip().endswith("KeyboardInterrupt"), err
    _assert_no_crash_report(err)


NO_READER = """
class NoReader(asyncio.SelectorEventLoop):
    def add_reader(self, *args):
        raise NotImplementedError
async def keep_busy():
    conn = await halcyx_remote.connect(url, TOKEN)
    return conn, [conn.query(HANG) for _ in range(3)]
conn, in_flight = asyncio.run(keep_busy())
loop = NoReader()
async def refused():
    try:
        conn.query("{ x }")
    except RuntimeError as e:
        print("RuntimeError", e)
    try:
        halcyx_remote.connect(url, TOKEN)
    except RuntimeError as e:
        print("RuntimeError", e)
loop.run_until_complete(refused())
"""
NO_READER_TEXT = "halcyx_remote needs an event loop that can watch a file descriptor (loop.add_reader)"


@pytest.mark.parametrize("run", range(3))
async def test_loop_without_add_reader_is_refused_at_the_call(echo: Gateway, run: int) -> None:
    code, out, err = await _child(NO_READER.replace("HANG", repr(HANG)), echo.url)
    assert (code, out, err) == (0, f"RuntimeError {NO_READER_TEXT}\n" * 2, "")


# _testcapi's subinterpreter runner has the same interface on every CPython from 3.9 on.
SUBINTERPRETER = """
import _testcapi
_testcapi.run_in_subinterp(
    "try:\\n    import halcyx_remote\\nexcept ImportError as e:\\n    print(type(e).__name__ + ':', e, flush=True)\\n"
)
"""


async def test_subinterpreter_import_is_refused_and_main_import_still_works(echo: Gateway) -> None:
    final = "print(asyncio.run(call(asyncio.run(connect()), '{ x }')) == result('{ x }'))"
    code, out, err = await _child(final, echo.url, before=SUBINTERPRETER)
    assert code == 0, err
    refused, works = out.splitlines()
    assert "ImportError" in refused and refused.endswith(": halcyx_remote can only be imported in the main interpreter")
    assert works == "True", err
