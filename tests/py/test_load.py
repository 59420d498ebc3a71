"""Load, cancellation and leaks: many sessions used at once from several event loops in several
threads, storms of calls (and connects) cancelled at random points on shared connections, and
resident memory, Python object counts and open descriptors over many calls, connect/drop
cycles and short-lived event loops.

Every reply carries a marker taken from its own request, so a reply handed to the wrong caller
shows. The default sizes keep the run short; HALCYX_LONG_TESTS=1 runs the long variants
(1,000 sessions; 20,000 calls and 2,000 connects in the storms; 100,000 calls queued on one
connection; 100,000 calls, 10,000 cycles and 10,000 loops in the leak checks)."""

from __future__ import annotations

import asyncio
import collections
import gc
import json
import logging
import os
import random
import resource
import sys
import textwrap
import threading
import time
import weakref
from collections.abc import AsyncIterator, Awaitable, Callable
from typing import Any

import pytest
import pytest_asyncio
from websockets.asyncio.server import ServerConnection, serve
from websockets.exceptions import ConnectionClosed

import halcyx_remote
from conftest import run_python
from gateway import PLAY_SEQUENCE, TOKEN, Gateway, Request, Session, reply_text

LONG = os.environ.get("HALCYX_LONG_TESTS") == "1"


def scale(default: int, long: int) -> int:
    return long if LONG else default


THREADS = 4  # worker threads, each with its own event loop
SESSIONS = scale(100, 1000)
REQUESTS = 20  # per session
BURST = 5  # calls made at once on one connection (they queue on its lock)
STORM_CONNECTIONS = 4
STORM_CALLS = scale(2000, 20000)
STORM_CONNECTS = scale(200, 2000)
QUEUED_CALLS = scale(20_000, 100_000)  # waiting on one connection's lock at once
LEAK_CALLS = scale(10_000, 100_000)
LEAK_CYCLES = scale(2000, 10_000)
LEAK_LOOPS = scale(1000, 10_000)
DEADLINE = scale(60, 400)  # seconds any one worker may run

# What the leak checks allow, measured in the client's own process from the end of the warm-up
# to the end of the run.
RSS_BOUND = 4 << 20
OBJECTS_BOUND = 200  # gc-tracked objects
BLOCKS_BOUND = 2000  # pymalloc blocks
FDS_BOUND = 0

CLIENT_LOGGER = "halcyx_remote.client"
TIMEOUTS = [0, 1e-4, 3e-4, 1e-3, 3e-3, 1e-2]  # of wait_for (0: cancelled at once unless done)

pytestmark = [pytest.mark.asyncio, pytest.mark.timeout(DEADLINE + 60)]

logger = logging.getLogger(__name__)


def _document(marker: str) -> str:
    return '{ m(k: "%s") }' % marker


def _echo(request: Request) -> str:
    """A reply that carries the request's marker back: the project path of play_sequence, the
    document of anything else."""
    envelope = request.envelope
    if envelope["document"] == PLAY_SEQUENCE:
        return reply_text(request.id, {"data": {"playSequence": {"id": envelope["variable_values"]["input"]["projectPath"]}}})
    return reply_text(request.id, {"data": {"m": envelope["document"]}})


def _call(conn: halcyx_remote.Halcyx, marker: str, typed: bool) -> asyncio.Future[Any]:
    return conn.play_sequence(marker) if typed else conn.query(_document(marker))


def _check(result: Any, marker: str, typed: bool) -> None:
    if typed:
        assert result.id == marker, (result.id, marker)
    else:
        assert json.loads(result) == {"data": {"m": _document(marker)}, "errors": None}, (result, marker)


def _raise_fd_limit(needed: int) -> None:
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft != resource.RLIM_INFINITY and soft < needed:
        if hard != resource.RLIM_INFINITY and hard < needed:
            pytest.skip(f"needs {needed} file descriptors, the hard limit is {hard}")
        resource.setrlimit(resource.RLIMIT_NOFILE, (needed, hard))


def _in_thread(run: Callable[[], Awaitable[Any]]) -> Awaitable[Any]:
    """Runs a coroutine function on a new event loop in a new thread, within DEADLINE."""

    def target() -> Any:
        async def bounded() -> Any:
            asyncio.get_running_loop().set_exception_handler(lambda _l, context: unhandled.append(context))
            return await asyncio.wait_for(run(), DEADLINE)

        return asyncio.run(bounded())

    return asyncio.to_thread(target)


unhandled: list[Any] = []  # exceptions nobody handled on the worker loops


@pytest.fixture(autouse=True)
def _no_unhandled_on_worker_loops() -> Any:
    unhandled.clear()
    yield
    assert not unhandled, unhandled


class Counts:
    """How often each future's done-callbacks ran, by marker (one worker's loop only)."""

    def __init__(self) -> None:
        self.by_marker: collections.Counter[str] = collections.Counter()

    def watch(self, future: asyncio.Future[Any], marker: str) -> None:
        future.add_done_callback(lambda _f: self.by_marker.update([marker]))


def _warnings(caplog: pytest.LogCaptureFixture) -> list[str]:
    return [r.getMessage() for r in caplog.records if r.name == CLIENT_LOGGER and r.levelno >= logging.WARNING]


# ---------------------------------------------------------------------------------------------
# Many sessions at once


async def test_many_sessions_from_several_loops_each_get_exactly_their_own_replies(
    gateway: Gateway, caplog: pytest.LogCaptureFixture
) -> None:
    _raise_fd_limit(2 * SESSIONS + 256)
    gateway.responder = _echo
    per_thread = SESSIONS // THREADS

    def worker(thread: int) -> Callable[[], Awaitable[tuple[Counts, int]]]:
        async def run() -> tuple[Counts, int]:
            counts, checked = Counts(), 0
            conns: list[halcyx_remote.Halcyx] = []
            for start in range(0, per_thread, 50):  # connects in waves, within the listen backlog
                wave = range(start, min(per_thread, start + 50))
                conns += await asyncio.gather(*(halcyx_remote.connect(gateway.url, TOKEN, f"t{thread}s{s}") for s in wave))

            async def use(s: int, conn: halcyx_remote.Halcyx) -> int:
                done = 0
                for first in range(0, REQUESTS, BURST):
                    calls = []
                    for r in range(first, first + BURST):
                        marker, typed = f"t{thread}s{s}r{r}", r % 2 == 1
                        future = _call(conn, marker, typed)
                        counts.watch(future, marker)
                        calls.append((future, marker, typed))
                    for future, marker, typed in calls:
                        _check(await future, marker, typed)
                        done += 1
                return done

            checked = sum(await asyncio.gather(*(use(s, c) for s, c in enumerate(conns))))
            return counts, checked

        return run

    started = time.perf_counter()
    results = await asyncio.gather(*(_in_thread(worker(t)) for t in range(THREADS)))
    elapsed = time.perf_counter() - started
    total = THREADS * per_thread * REQUESTS
    assert sum(checked for _, checked in results) == total
    for counts, _ in results:
        assert len(counts.by_marker) == per_thread * REQUESTS and set(counts.by_marker.values()) == {1}
    # The gateway saw every session once and, on each, every request once, in order.
    assert len(gateway.sessions) == THREADS * per_thread
    for session in gateway.sessions:
        tag = json.loads(session.header("x-halcyx-session-metadata") or "{}")["description"]
        assert [r.id for r in session.requests] == list(range(REQUESTS))
        # Calls of one burst may reach the lock in any order; the set of markers is exact.
        sent = {r.envelope["variable_values"]["input"]["projectPath"] if r.envelope["document"] == PLAY_SEQUENCE
                else r.envelope["document"] for r in session.requests}
        assert sent == {f"{tag}r{r}" if r % 2 else _document(f"{tag}r{r}") for r in range(REQUESTS)}, tag
    # The worker loops have ended and dropped their connections: every session closes.
    await asyncio.gather(*(s.ended.wait() for s in gateway.sessions))
    assert not _warnings(caplog)
    logger.info("%d sessions, %d calls, %d threads: %.2f s", len(gateway.sessions), total, THREADS, elapsed)


# ---------------------------------------------------------------------------------------------
# Cancellation storms


def _delayed_responder(session: Session, rng: random.Random, pending: set[asyncio.Task[None]]) -> Callable[[Request], str | None]:
    """Answers each request with its marker, at once or after a short random delay, so replies
    of abandoned requests arrive at every point of the next exchange, before or after its own."""
    loop = asyncio.get_running_loop()

    async def send_later(delay: float, text: str) -> None:
        await asyncio.sleep(delay)
        try:
            await session.ws.send(text)
        except ConnectionClosed:
            pass

    def respond(request: Request) -> str | None:
        text = _echo(request)
        delay = rng.choice([0.0, 0.0, 0.0, 1e-4, 5e-4, 2e-3])
        if not delay:
            return text
        task = loop.create_task(send_later(delay, text))
        pending.add(task)
        task.add_done_callback(pending.discard)
        return None

    return respond


@pytest.mark.every_python
async def test_cancellation_storm_on_shared_connections_leaves_them_sound(
    gateway: Gateway, caplog: pytest.LogCaptureFixture
) -> None:
    caplog.set_level(logging.DEBUG, logger=CLIENT_LOGGER)
    rng = random.Random(20240601)
    pending: set[asyncio.Task[None]] = set()
    conns, sessions = [], []
    for _ in range(STORM_CONNECTIONS):
        conns.append(await halcyx_remote.connect(gateway.url, TOKEN))
        session = await gateway.session()
        session.responder = _delayed_responder(session, rng, pending)
        sessions.append(session)

    def worker(thread: int) -> Callable[[], Awaitable[tuple[Counts, collections.Counter[str]]]]:
        async def run() -> tuple[Counts, collections.Counter[str]]:
            wrng = random.Random(thread)
            counts, outcomes = Counts(), collections.Counter[str]()
            room = asyncio.Semaphore(6)  # calls of this loop in flight at once

            async def one(i: int) -> None:
                async with room:
                    conn = conns[wrng.randrange(len(conns))]
                    marker, typed = f"t{thread}c{i}", wrng.random() < 0.3
                    future = _call(conn, marker, typed)
                    counts.watch(future, marker)
                    how = wrng.random()
                    try:
                        if how < 0.1:
                            future.cancel()  # before the work has even started
                            result = await future
                        elif how < 0.25:
                            for _ in range(wrng.randrange(6)):
                                await asyncio.sleep(0)
                            future.cancel()  # a no-op if the call has finished meanwhile
                            result = await future
                        elif how < 0.85:
                            result = await asyncio.wait_for(future, wrng.choice(TIMEOUTS))
                        else:
                            result = await future
                    except (asyncio.CancelledError, asyncio.TimeoutError):
                        outcomes["cancelled"] += 1
                        return
                    _check(result, marker, typed)
                    outcomes["result"] += 1

            await asyncio.gather(*(one(i) for i in range(STORM_CALLS // THREADS)))
            return counts, outcomes

        return run

    started = time.perf_counter()
    results = await asyncio.gather(*(_in_thread(worker(t)) for t in range(THREADS)))
    elapsed = time.perf_counter() - started
    outcomes = sum((o for _, o in results), collections.Counter[str]())
    for counts, _ in results:
        assert len(counts.by_marker) == STORM_CALLS // THREADS and set(counts.by_marker.values()) == {1}
    assert outcomes["result"] + outcomes["cancelled"] == STORM_CALLS
    assert outcomes["result"] and outcomes["cancelled"]

    # Each connection still serves calls, from this loop, with no lock left held.
    for i, conn in enumerate(conns):
        _check(await asyncio.wait_for(conn.query(_document(f"after{i}")), 10), f"after{i}", False)
        _check(await asyncio.wait_for(conn.play_sequence(f"after{i}"), 10), f"after{i}", True)
    await asyncio.gather(*pending)
    for session in sessions:
        ids = [r.id for r in session.requests]
        assert ids == sorted(set(ids))  # each request once, in the order of its id
    received = sum(len(s.requests) for s in sessions)
    discarded = [r for r in caplog.records if r.getMessage().startswith("Discarding reply for request ")]
    assert len(discarded) <= received - outcomes["result"] - 2 * len(conns)
    assert not _warnings(caplog)
    logger.info(
        "%d calls on %d connections from %d loops: %d results, %d cancelled, %d requests sent, "
        "%d late replies discarded; %.2f s",
        STORM_CALLS, len(conns), THREADS, outcomes["result"], outcomes["cancelled"], received, len(discarded), elapsed,
    )


@pytest.mark.every_python
@pytest.mark.parametrize("ending", ["session-ends", "all-cancelled"])
async def test_deep_queue_on_one_connection_ends_whole(conn: halcyx_remote.Halcyx, session: Session, ending: str) -> None:
    futures = [conn.query(_document(f"q{i}")) for i in range(QUEUED_CALLS)]
    await session.request()  # the first holds the lock, the rest wait behind it
    started = time.perf_counter()
    if ending == "session-ends":
        await session.close(1000, "bye")
    else:
        for future in reversed(futures):
            future.cancel()
    outcomes = await asyncio.gather(*futures, return_exceptions=True)
    texts = collections.Counter(f"{type(o).__name__}: {o}" for o in outcomes)
    if ending == "session-ends":
        assert texts == {
            "HalcyxError: unknown: no response": 1,
            "HalcyxError: message sending error, reason: send failed because receiver is gone": QUEUED_CALLS - 1,
        }
    else:
        assert texts == {"CancelledError: ": QUEUED_CALLS}
        after = conn.query(_document("after"))
        request = await session.request()
        assert request.id == 1  # none of the cancelled waiters sent anything
        await session.reply(1, {"data": {"m": request.envelope["document"]}})
        _check(await after, "after", False)
    logger.info("%d calls queued on one connection, %s: %.2f s", QUEUED_CALLS, ending, time.perf_counter() - started)


def _open_fds() -> int:
    return len(os.listdir("/proc/self/fd"))


@pytest.mark.every_python
async def test_connects_cancelled_at_random_points_leave_no_session_or_socket(gateway: Gateway) -> None:
    _raise_fd_limit(4 * STORM_CONNECTS + 256)
    gateway.responder = _echo
    rng = random.Random(7)
    # The loop's own wake-up descriptor comes with its first call (and goes when it closes):
    # made before counting.
    await halcyx_remote.connect(gateway.url, TOKEN)
    await (await gateway.session()).ended.wait()
    fds_before = _open_fds()
    kept: list[halcyx_remote.Halcyx] = []
    cancelled = 0

    async def one(i: int) -> None:
        nonlocal cancelled
        future = halcyx_remote.connect(gateway.url, TOKEN, f"c{i}")
        try:
            kept.append(await asyncio.wait_for(future, rng.choice([0, 1e-4, 3e-4, 1e-3, 3e-3, 10])))
        except asyncio.TimeoutError:
            cancelled += 1

    for start in range(0, STORM_CONNECTS, 25):
        await asyncio.gather(*(one(i) for i in range(start, min(STORM_CONNECTS, start + 25))))
    assert kept and cancelled
    for i in range(len(kept)):  # the ones that connected work
        _check(await kept[i].play_sequence(f"k{i}"), f"k{i}", True)
    opened = len(gateway.sessions)
    kept.clear()
    # Every session the gateway opened ends once the module has let go, and no socket is left.
    await asyncio.gather(*(s.ended.wait() for s in gateway.sessions))
    for _ in range(500):
        if _open_fds() <= fds_before:
            break
        await asyncio.sleep(0.01)
    assert _open_fds() <= fds_before
    logger.info("%d connects: %d cancelled, %d sessions opened at the gateway", STORM_CONNECTS, cancelled, opened)


# ---------------------------------------------------------------------------------------------
# Leaks


async def _make(call: Callable[[], Any]) -> Any:
    return call()


@pytest.mark.every_python
@pytest.mark.timeout(10)
@pytest.mark.parametrize("cancelled", [False, True], ids=["pending", "cancelled"])
async def test_outcome_arriving_after_its_closed_loop_was_forgotten_releases_the_loop(
    conn: halcyx_remote.Halcyx, session: Session, monkeypatch: pytest.MonkeyPatch, cancelled: bool
) -> None:
    reported: list[str] = []
    monkeypatch.setattr(sys, "unraisablehook", lambda u: reported.append(str(u.exc_value)))

    sent = threading.Event()

    def call_then_close_the_loop() -> weakref.ref[asyncio.AbstractEventLoop]:
        loop = asyncio.new_event_loop()
        future = loop.run_until_complete(_make(lambda: conn.query("{ late }")))
        loop.run_until_complete(asyncio.to_thread(sent.wait, 30))  # the request is on its way
        if cancelled:
            future.cancel()
        loop.close()  # which cancels the work: its reply will be discarded
        return weakref.ref(loop)

    closing = asyncio.ensure_future(asyncio.to_thread(call_then_close_the_loop))
    request = await session.request()
    sent.set()
    closed_loop = await closing
    # A loop the module has not met makes it forget the closed one, before the reply comes.
    await asyncio.to_thread(lambda: asyncio.run(_make(lambda: conn.query("{ other }").cancel())))
    await session.reply(request.id, {"data": 1})
    follow_up = conn.query("{ next }")
    # The cancelled "{ other }" may have been sent before its cancellation reached the worker:
    # answer whatever comes until the follow-up's own request.
    while True:
        request = await session.request()
        await session.reply(request.id, {"data": 2})
        if request.envelope["document"] == "{ next }":
            break
    await follow_up  # by now the late outcome has been handed over, and settled
    gc.collect()
    assert closed_loop() is None  # the future of the closed loop, and the loop, were released
    expected = [] if cancelled else ["halcyx_remote: the event loop closed before the outcome could be delivered"]
    assert reported == expected


# ---------------------------------------------------------------------------------------------
# Leaks, measured in a child process that runs only the module

LEAK_CHILD = textwrap.dedent(
    """
    import asyncio, gc, json, os, sys, time
    import halcyx_remote

    url, mode, count = sys.argv[1], sys.argv[2], int(sys.argv[3])
    PAGE = os.sysconf("SC_PAGE_SIZE")

    def measure():
        gc.collect()
        with open("/proc/self/statm") as f:
            rss = int(f.read().split()[1]) * PAGE
        return {"rss": rss, "objects": len(gc.get_objects()), "blocks": sys.getallocatedblocks(),
                "fds": len(os.listdir("/proc/self/fd"))}

    async def one_call(conn, i):
        # A mix of outcomes: results, gateway errors, GraphQL errors, cancellations, timeouts.
        kind = i % 6
        try:
            if kind == 0:
                assert await conn.query('{ ok %d }' % i) == '{"data":"ok %d","errors":null}' % i
            elif kind == 1:
                assert (await conn.play_sequence("/ok/%d" % i)).id == "/ok/%d" % i
            elif kind == 2:
                await conn.query('{ fail %d }' % i)
                raise AssertionError("no failure")
            elif kind == 3:
                await conn.play_sequence("/fail/%d" % i)
                raise AssertionError("no failure")
            elif kind == 4:
                future = conn.query('{ ok %d }' % i)
                await asyncio.sleep(0)
                future.cancel()
                await future
            else:
                await asyncio.wait_for(conn.query('{ ok %d }' % i), 0.0002)
        except halcyx_remote.HalcyxError as e:
            assert kind in (2, 3), (kind, e)
        except (asyncio.CancelledError, asyncio.TimeoutError):
            assert kind in (4, 5)

    async def calls(conn, start, n):
        # Batches on one connection: they queue on its lock.
        for first in range(start, start + n, 60):
            await asyncio.gather(*(one_call(conn, i) for i in range(first, min(start + n, first + 60))))

    async def one_cycle(i):
        conn = await halcyx_remote.connect(url, "token", "cycle %d" % i)
        assert await conn.query('{ ok %d }' % i) == '{"data":"ok %d","errors":null}' % i

    async def cycles(start, n):
        # Connect, call, drop: 20 connections at a time.
        for first in range(start, start + n, 20):
            await asyncio.gather(*(one_cycle(i) for i in range(first, min(start + n, first + 20))))

    def loops(conn, start, n):
        # One short-lived event loop per call, all on one connection made on another loop.
        for i in range(start, start + n):
            asyncio.run(one_call(conn, i))

    async def connect():
        return await halcyx_remote.connect(url, "token")

    if mode == "loops":
        conn = asyncio.run(connect())
        step = lambda start, n: loops(conn, start, n)
    else:
        # A loop that lives through the whole run; each step runs on it.
        loop = asyncio.new_event_loop()
        if mode == "calls":
            conn = loop.run_until_complete(connect())
            step = lambda start, n: loop.run_until_complete(calls(conn, start, n))
        else:
            step = lambda start, n: loop.run_until_complete(cycles(start, n))

    warm_up = max(300, count // 10)
    step(0, warm_up)
    before = measure()
    started = time.perf_counter()
    step(warm_up, count // 2)
    middle = measure()
    step(warm_up + count // 2, count - count // 2)
    seconds = time.perf_counter() - started
    # The last dropped sessions close on the network threads: wait for their descriptors to go.
    deadline = time.monotonic() + 5
    while len(os.listdir("/proc/self/fd")) > before["fds"] and time.monotonic() < deadline:
        time.sleep(0.01)
    after = measure()
    print(json.dumps({"before": before, "middle": middle, "after": after, "seconds": seconds}))
    """
)


@pytest_asyncio.fixture
async def echo_gateway(strict_loop: asyncio.AbstractEventLoop) -> AsyncIterator[str]:
    """A lean gateway that records nothing: '{ ok N }' and '/ok/N' are answered with their
    marker, '{ fail N }' with a gateway error, '/fail/N' with GraphQL errors."""

    async def handle(ws: ServerConnection) -> None:
        try:
            async for message in ws:
                envelope = json.loads(message)
                document, request_id = envelope["document"], envelope["request_id"]
                if document == PLAY_SEQUENCE:
                    path = envelope["variable_values"]["input"]["projectPath"]
                    if path.startswith("/fail/"):
                        body: dict[str, Any] = {"data": None, "errors": [{"message": "no such project"}]}
                    else:
                        body = {"data": {"playSequence": {"id": path}}}
                    await ws.send(reply_text(request_id, body))
                elif document.startswith("{ fail"):
                    await ws.send(reply_text(request_id, error="boom"))
                else:
                    await ws.send(reply_text(request_id, {"data": document[2:-2]}))
        except ConnectionClosed:
            pass

    async with serve(handle, "127.0.0.1", 0, compression=None, ping_interval=None, backlog=512) as server:
        yield f"ws://127.0.0.1:{server.sockets[0].getsockname()[1]}/"


@pytest.mark.parametrize(("mode", "count"), [("calls", LEAK_CALLS), ("cycles", LEAK_CYCLES), ("loops", LEAK_LOOPS)])
async def test_memory_and_objects_stay_flat(echo_gateway: str, mode: str, count: int) -> None:
    code, out, err = await run_python(LEAK_CHILD, echo_gateway, mode, str(count), limit=DEADLINE)
    assert code == 0, err
    figures = json.loads(out)
    before, middle, after = figures["before"], figures["middle"], figures["after"]
    growth = {key: after[key] - before[key] for key in before}
    logger.info(
        "%s x %d: %.2f s; RSS %.1f -> %.1f -> %.1f MiB; objects %+d, blocks %+d, fds %+d", mode, count,
        figures["seconds"], before["rss"] / 2**20, middle["rss"] / 2**20, after["rss"] / 2**20,
        growth["objects"], growth["blocks"], growth["fds"],
    )
    assert growth["rss"] < RSS_BOUND, figures
    assert growth["objects"] < OBJECTS_BOUND, figures
    assert growth["blocks"] < BLOCKS_BOUND, figures
    assert growth["fds"] <= FDS_BOUND, figures
