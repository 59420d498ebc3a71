"""halcyx_remote.sync: importing it, its own arguments (timeout), waiting with the interpreter
lock released, several threads on one connection, timeouts and Ctrl-C that cancel like a
cancelled asyncio call, calls refused on a loop's thread, and exit with calls still blocked.
The reply tables of the methods run against it in the methods' own test files (both_apis)."""

from __future__ import annotations

import asyncio
import json
import math
import signal
import subprocess
import sys
import textwrap
import threading
from typing import Any

import pytest

import halcyx_remote
import halcyx_remote.sync
from conftest import in_thread
from gateway import TOKEN, Gateway, Request, Session, reply_text

pytestmark = [pytest.mark.timeout(60), pytest.mark.every_python]

CHILD_TIMEOUT = 30  # generous: only a hang must be caught


def test_both_import_forms_give_the_one_submodule_and_leave_the_asyncio_api_alone() -> None:
    program = textwrap.dedent(
        """
        import sys
        from halcyx_remote import sync
        import halcyx_remote.sync
        import halcyx_remote
        assert sync is halcyx_remote.sync is sys.modules["halcyx_remote.sync"]
        assert sync.HalcyxError is halcyx_remote.HalcyxError
        assert sync.connect is not halcyx_remote.connect and sync.Halcyx is not halcyx_remote.Halcyx
        assert halcyx_remote.connect.__module__ == "halcyx_remote"
        assert halcyx_remote.connect.__text_signature__ == (
            "(url, auth_token, description=None, *, ping_interval=None, ping_timeout=None, open_timeout=None, "
            "max_in_flight=1)"
        )
        assert sorted(n for n in vars(sync) if not n.startswith("__")) == ["Halcyx", "HalcyxError", "connect"]
        assert sync.__name__ == "halcyx_remote.sync" and sync.Halcyx.__module__ == "halcyx_remote.sync"
        print("ok")
        """
    )
    for first in ("from halcyx_remote import sync", "import halcyx_remote.sync"):
        done = subprocess.run(
            [sys.executable, "-c", first + "\n" + program], capture_output=True, text=True, timeout=CHILD_TIMEOUT
        )
        assert (done.returncode, done.stdout, done.stderr) == (0, "ok\n", "")


def test_the_class_cannot_be_made_or_extended_from_python() -> None:
    with pytest.raises(TypeError, match="No constructor defined"):
        halcyx_remote.sync.Halcyx()
    with pytest.raises(TypeError):
        type("Mine", (halcyx_remote.sync.Halcyx,), {})


@pytest.mark.parametrize(
    ("timeout", "error"),
    [
        pytest.param(0, ValueError, id="zero"),
        pytest.param(-1.5, ValueError, id="negative"),
        pytest.param(math.nan, ValueError, id="nan"),
        pytest.param(math.inf, ValueError, id="infinite"),
        pytest.param(-(10**400), ValueError, id="huge-negative-int"),
        pytest.param("1", TypeError, id="str"),
        pytest.param([1], TypeError, id="list"),
        pytest.param(True, TypeError, id="true"),
        pytest.param(False, TypeError, id="false"),
    ],
)
@pytest.mark.asyncio
async def test_bad_timeouts_are_refused_at_the_call(gateway: Gateway, timeout: Any, error: type) -> None:
    with pytest.raises(error):
        halcyx_remote.sync.connect(gateway.url, TOKEN, timeout=timeout)
    conn = await in_thread(halcyx_remote.sync.connect, gateway.url, TOKEN, timeout=5)
    with pytest.raises(error):
        conn.query("{ a }", timeout=timeout)
    with pytest.raises(TypeError):
        conn.query("{ a }", None, 5)  # keyword only
    assert len(gateway.sessions) == 1  # the refused connect opened nothing


@pytest.mark.asyncio
async def test_calls_from_a_running_loops_thread_are_refused(gateway: Gateway) -> None:
    with pytest.raises(RuntimeError, match="asyncio API"):
        halcyx_remote.sync.connect(gateway.url, TOKEN)
    conn = await in_thread(halcyx_remote.sync.connect, gateway.url, TOKEN)
    session = await gateway.session()
    for call in (lambda: conn.query("{ a }"), conn.query_system_info, lambda: conn.play_sequence("/p")):
        with pytest.raises(RuntimeError, match="asyncio API"):
            call()
    assert len(gateway.sessions) == 1
    future = in_thread(conn.query, "{ a }")
    assert (await session.request()).id == 0  # nothing was sent for the refused calls
    await session.reply(0, {"data": 1})
    assert await future == '{"data":1,"errors":null}'


def echo(request: Request) -> str:
    return reply_text(request.id, {"data": {"document": request.envelope["document"]}})


@pytest.mark.asyncio
async def test_threads_sharing_a_connection_each_get_their_own_reply(gateway: Gateway) -> None:
    gateway.responder = echo
    conn = await in_thread(halcyx_remote.sync.connect, gateway.url, TOKEN)
    results: dict[int, list[str]] = {}

    def worker(n: int) -> None:
        results[n] = [conn.query(f"{{ t{n} c{i} }}", timeout=20) for i in range(25)]

    threads = [threading.Thread(target=worker, args=(n,)) for n in range(8)]
    for t in threads:
        t.start()
    await asyncio.to_thread(lambda: [t.join() for t in threads])
    for n in range(8):
        assert results[n] == [
            json.dumps({"data": {"document": f"{{ t{n} c{i} }}"}, "errors": None}, separators=(",", ":"))
            for i in range(25)
        ]
    # One request in flight at a time: every request was answered before the next arrived.
    (session,) = gateway.sessions
    assert [r.id for r in session.requests] == list(range(200))


@pytest.mark.asyncio
async def test_other_threads_run_while_a_call_waits(gateway: Gateway) -> None:
    conn = await in_thread(halcyx_remote.sync.connect, gateway.url, TOKEN)
    session = await gateway.session()
    future = in_thread(conn.query_system_info)
    await session.request()
    counted = await asyncio.to_thread(lambda: sum(1 for _ in range(200_000)))  # needs the lock
    assert counted == 200_000 and not future.done()
    await session.reply(0, {"data": {"system": {"serial": "S", "version": "V"}}})
    assert (await future).serial == "S"


@pytest.mark.asyncio
async def test_a_timeout_cancels_the_call_and_the_connection_goes_on(gateway: Gateway) -> None:
    conn = await in_thread(halcyx_remote.sync.connect, gateway.url, TOKEN)
    session = await gateway.session()
    late = in_thread(conn.start_script, "/slow", timeout=1)
    assert (await session.request()).id == 0
    queued = in_thread(conn.post_message, "c", "1", timeout=0.2)  # waits for the lock, gives up its place
    with pytest.raises(TimeoutError):
        await queued
    with pytest.raises(TimeoutError):
        await late
    # The lock was released: the next call is sent at once; the late reply goes to nobody.
    after = in_thread(conn.query, "{ b }", timeout=20)
    request = await session.request()
    assert (request.id, request.envelope["document"]) == (1, "{ b }")
    await session.reply(0, {"data": {"manuallyTriggerScript": {"script": {"status": "RUNNING"}}}})
    await session.reply(1, {"data": 2})
    assert await after == '{"data":2,"errors":null}'
    assert len(gateway.sessions) == 1


@pytest.mark.asyncio
async def test_a_connect_that_times_out_leaves_no_session(gateway: Gateway) -> None:
    gateway.upgrade_gate = asyncio.Event()
    with pytest.raises(TimeoutError):
        await in_thread(halcyx_remote.sync.connect, gateway.url, TOKEN, timeout=0.3)
    gateway.upgrade_gate.set()
    await asyncio.sleep(0.2)
    for s in gateway.sessions:
        await asyncio.wait_for(s.ended.wait(), 10)


@pytest.mark.asyncio
async def test_errors_carry_the_same_text_as_the_asyncio_apis(gateway: Gateway) -> None:
    gateway.reject_with = 403
    outcomes = []
    for target in ("nonsense", "http://127.0.0.1:1/", "ws://127.0.0.1:1/", gateway.url):
        with pytest.raises(halcyx_remote.HalcyxError) as blocking:
            await in_thread(halcyx_remote.sync.connect, target, TOKEN)
        with pytest.raises(halcyx_remote.HalcyxError) as asynchronous:
            await halcyx_remote.connect(target, TOKEN)
        outcomes.append(
            [(e.value.args, e.value.kind, e.value.graphql_errors) for e in (blocking, asynchronous)]  # type: ignore[attr-defined]
        )
    assert all(b == a for b, a in outcomes), outcomes


@pytest.mark.asyncio
async def test_graphql_errors_arrive_with_their_kind_and_list(gateway: Gateway) -> None:
    conn = await in_thread(halcyx_remote.sync.connect, gateway.url, TOKEN)
    session = await gateway.session()
    future = in_thread(conn.start_script, "/s")
    error = {"message": "no script", "path": ["manuallyTriggerScript"]}
    await session.reply((await session.request()).id, {"data": {"manuallyTriggerScript": None}, "errors": [error]})
    with pytest.raises(halcyx_remote.HalcyxError) as raised:
        await future
    assert raised.value.kind == "graphql"  # type: ignore[attr-defined]
    assert raised.value.graphql_errors == [{"locations": None, "extensions": None, **error}]  # type: ignore[attr-defined]


SIGINT_CHILD = textwrap.dedent(
    """
    import sys, time
    import halcyx_remote.sync as sync
    conn = sync.connect(sys.argv[1], sys.argv[2])
    print("calling", flush=True)
    try:
        conn.query("{ slow }")
    except KeyboardInterrupt:
        print("interrupted", flush=True)
    # The session is kept and the lock released: the next call is answered.
    print(conn.query("{ next }", timeout=20), flush=True)
    """
)


@pytest.mark.asyncio
@pytest.mark.timeout(120)
@pytest.mark.parametrize("run", range(3))
async def test_ctrl_c_interrupts_a_blocked_call_which_is_cancelled(gateway: Gateway, run: int) -> None:
    proc = await asyncio.create_subprocess_exec(
        sys.executable, "-c", SIGINT_CHILD, gateway.url, TOKEN,
        stdout=asyncio.subprocess.PIPE, stderr=asyncio.subprocess.PIPE,
    )
    assert proc.stdout is not None
    try:
        assert await asyncio.wait_for(proc.stdout.readline(), CHILD_TIMEOUT) == b"calling\n"
        session = await asyncio.wait_for(gateway.session(), CHILD_TIMEOUT)
        assert (await asyncio.wait_for(session.request(), CHILD_TIMEOUT)).id == 0
        proc.send_signal(signal.SIGINT)
        assert await asyncio.wait_for(proc.stdout.readline(), CHILD_TIMEOUT) == b"interrupted\n"
        request = await asyncio.wait_for(session.request(), CHILD_TIMEOUT)
        assert (request.id, request.envelope["document"]) == (1, "{ next }")
        await session.reply(0, {"data": "late"})
        await session.reply(1, {"data": "next"})
        out, err = await asyncio.wait_for(proc.communicate(), CHILD_TIMEOUT)
    finally:
        if proc.returncode is None:
            proc.kill()
            await proc.wait()
    assert (proc.returncode, out, err) == (0, b'{"data":"next","errors":null}\n', b"")


EXIT_CHILD = textwrap.dedent(
    """
    import sys, threading
    import halcyx_remote.sync as sync
    conn = sync.connect(sys.argv[1], sys.argv[2])
    others = [sync.connect(sys.argv[1], sys.argv[2]) for _ in range(2)]
    started = threading.Barrier(7)
    def blocked(c):
        started.wait()
        c.query("{ never }")
    for c in [conn] * 4 + others:
        threading.Thread(target=blocked, args=(c,), daemon=True).start()
    started.wait()
    print("exiting", flush=True)
    """
)


@pytest.mark.asyncio
@pytest.mark.timeout(120)
@pytest.mark.parametrize("run", range(3))
async def test_exit_with_daemon_threads_blocked_in_calls(gateway: Gateway, run: int) -> None:
    proc = await asyncio.create_subprocess_exec(
        sys.executable, "-c", EXIT_CHILD, gateway.url, TOKEN,
        stdout=asyncio.subprocess.PIPE, stderr=asyncio.subprocess.PIPE,
    )
    try:
        out, err = await asyncio.wait_for(proc.communicate(), CHILD_TIMEOUT)
    finally:
        if proc.returncode is None:
            proc.kill()
            await proc.wait()
    assert (proc.returncode, out, err) == (0, b"exiting\n", b"")


@pytest.mark.asyncio
async def test_close_ends_the_session_and_the_waiting_and_later_calls_fail(gateway: Gateway) -> None:
    conn = await in_thread(halcyx_remote.sync.connect, gateway.url, TOKEN)
    session = await gateway.session()
    assert conn.closed is False
    waiting = in_thread(conn.query, "{ a }")
    await session.request()
    await in_thread(conn.close, timeout=20)
    assert conn.closed is True
    with pytest.raises(halcyx_remote.HalcyxError, match="unknown: no response"):
        await waiting
    with pytest.raises(halcyx_remote.HalcyxError, match="send failed because receiver is gone"):
        await in_thread(conn.query_system_info)
    await asyncio.wait_for(session.ended.wait(), 10)
    await in_thread(conn.close)  # closing again returns at once
    with pytest.raises(RuntimeError, match="asyncio API"):
        conn.close()


@pytest.mark.asyncio
async def test_with_block_closes_the_connection_also_on_an_exception(gateway: Gateway) -> None:
    def use() -> halcyx_remote.sync.Halcyx:
        with halcyx_remote.sync.connect(gateway.url, TOKEN) as conn:
            assert not conn.closed
            raise KeyError("from the block")

    with pytest.raises(KeyError, match="from the block"):
        await in_thread(use)
    (session,) = gateway.sessions
    await asyncio.wait_for(session.ended.wait(), 10)


@pytest.mark.parametrize(
    ("kwargs", "error"),
    [
        pytest.param({"ping_interval": 0}, ValueError, id="interval-zero"),
        pytest.param({"ping_interval": -1}, ValueError, id="interval-negative"),
        pytest.param({"ping_interval": math.nan}, ValueError, id="interval-nan"),
        pytest.param({"ping_interval": math.inf}, ValueError, id="interval-infinite"),
        pytest.param({"ping_timeout": 1}, ValueError, id="timeout-without-interval"),
        pytest.param({"ping_interval": 1, "ping_timeout": 0}, ValueError, id="timeout-zero"),
        pytest.param({"ping_interval": "1"}, TypeError, id="interval-str"),
        pytest.param({"ping_interval": True}, TypeError, id="interval-bool"),
        pytest.param({"ping_interval": 1, "ping_timeout": [1]}, TypeError, id="timeout-list"),
    ],
)
def test_bad_ping_arguments_are_refused_at_the_call(kwargs: dict[str, Any], error: type) -> None:
    with pytest.raises(error):
        halcyx_remote.sync.connect("ws://127.0.0.1:1/", TOKEN, **kwargs)


@pytest.mark.asyncio
async def test_keepalive_pings_are_answered_and_the_session_goes_on(gateway: Gateway) -> None:
    conn = await in_thread(halcyx_remote.sync.connect, gateway.url, TOKEN, ping_interval=0.05, ping_timeout=5)
    session = await gateway.session()
    await asyncio.sleep(0.5)  # several idle intervals: pings go out and the gateway answers them
    assert not conn.closed
    future = in_thread(conn.query, "{ a }", timeout=20)
    await session.reply((await session.request()).id, {"data": 1})
    assert await future == '{"data":1,"errors":null}'
    await in_thread(conn.close)


def test_too_large_a_timeout_says_so() -> None:
    with pytest.raises(ValueError, match="^timeout is too large a number of seconds$"):
        halcyx_remote.sync.connect("ws://127.0.0.1:1/", TOKEN, timeout=10**309)


# argv: url. A thread other than the main one forks; in the child, that thread is the main one,
# and Ctrl-C must end its blocking call as it would in any process.
FORK_FROM_A_THREAD_CHILD = textwrap.dedent(
    """
    import os, signal, sys, threading, warnings
    import halcyx_remote.sync

    warnings.simplefilter("ignore", DeprecationWarning)  # fork() with threads running
    url = sys.argv[1]
    TOKEN = %r
    forked = []

    def fork_here():
        pid = os.fork()
        if pid:
            forked.append(pid)
            return
        conn = halcyx_remote.sync.connect(url, TOKEN, timeout=10)
        threading.Timer(0.3, os.kill, (os.getpid(), signal.SIGINT)).start()
        try:
            conn.query("{ never answered }")
        except KeyboardInterrupt:
            print("interrupted", flush=True)
            os._exit(0)
        os._exit(1)

    thread = threading.Thread(target=fork_here)
    thread.start()
    thread.join()
    _, status = os.waitpid(forked[0], 0)
    print("child", os.waitstatus_to_exitcode(status) if hasattr(os, "waitstatus_to_exitcode") else status)
    """
    % TOKEN
)


@pytest.mark.asyncio
@pytest.mark.timeout(60)
async def test_ctrl_c_ends_a_call_in_a_child_forked_from_another_thread(gateway: Gateway) -> None:
    from conftest import run_python

    code, out, err = await run_python(FORK_FROM_A_THREAD_CHILD, gateway.url, limit=30)
    assert (code, out) == (0, "interrupted\nchild 0\n"), err
