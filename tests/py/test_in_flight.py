"""One connection, many callers: several calls on the wire at once (max_in_flight), a bounded
opening (open_timeout), what the gateway said when it ended a session (close_code and
close_reason) or refused to open one (http_status and http_body)."""

from __future__ import annotations

import asyncio
import math
import random
import socket
import threading
from typing import Any

import pytest

import halcyx_remote
import halcyx_remote.sync
from conftest import in_thread
from gateway import TOKEN, Gateway, Request, Session, reply_text

pytestmark = [pytest.mark.asyncio, pytest.mark.timeout(60)]

NO_RESPONSE = "unknown: no response"
RECEIVER_GONE = "message sending error, reason: send failed because receiver is gone"
LIMIT = 10.0


def _connect(api: str, url: str, **kwargs: Any) -> Any:
    """A connect() of either API, as a future of the running loop."""
    if api == "sync":
        return in_thread(halcyx_remote.sync.connect, url, TOKEN, **kwargs)
    return halcyx_remote.connect(url, TOKEN, **kwargs)


# ---------------------------------------------------------------------------------------------
# Arguments


@pytest.mark.parametrize("api", ["asyncio", "sync"])
@pytest.mark.parametrize(
    ("kwargs", "error"),
    [
        ({"max_in_flight": 0}, ValueError),
        ({"max_in_flight": -3}, ValueError),
        ({"max_in_flight": -(10**30)}, ValueError),
        ({"max_in_flight": True}, TypeError),
        ({"max_in_flight": 2.0}, TypeError),
        ({"max_in_flight": "4"}, TypeError),
        ({"max_in_flight": None}, TypeError),
        ({"open_timeout": 0}, ValueError),
        ({"open_timeout": -1}, ValueError),
        ({"open_timeout": math.nan}, ValueError),
        ({"open_timeout": math.inf}, ValueError),
        ({"open_timeout": 10**309}, ValueError),
        ({"open_timeout": True}, TypeError),
        ({"open_timeout": "1"}, TypeError),
    ],
)
async def test_bad_arguments_raise_at_the_call(gateway: Gateway, api: str, kwargs: dict[str, Any], error: type) -> None:
    connect = halcyx_remote.sync.connect if api == "sync" else halcyx_remote.connect
    with pytest.raises(error):
        connect(gateway.url, TOKEN, **kwargs)
    with pytest.raises(TypeError):
        connect(gateway.url, TOKEN, None, None, None, 4)  # keyword only
    assert not gateway.upgrades  # nothing was started


@pytest.mark.parametrize("api", ["asyncio", "sync"])
async def test_large_max_in_flight_is_taken(gateway: Gateway, api: str) -> None:
    gateway.responder = lambda request: reply_text(request.id, {"data": 1})
    conn = await _connect(api, gateway.url, max_in_flight=10**30, open_timeout=10**300)
    query = conn.query if api == "asyncio" else (lambda d: in_thread(conn.query, d))
    assert await asyncio.wait_for(query("{ a }"), LIMIT) == '{"data":1,"errors":null}'


# ---------------------------------------------------------------------------------------------
# Several calls on the wire


async def _serve_echo(gateway: Gateway, delays: bool, stop: asyncio.Event) -> None:
    """Answers every request of every session with its own document, each after a random delay
    (so replies overtake each other), until `stop` is set."""
    tasks: set[asyncio.Task[None]] = set()

    async def answer(session: Session, request: Request) -> None:
        if delays:
            await asyncio.sleep(random.random() * 0.003)
        try:
            await session.reply(request.id, {"data": request.envelope["document"]})
        except Exception:  # noqa: BLE001 - the session may have ended meanwhile
            pass

    async def serve(session: Session) -> None:
        while True:
            try:
                request = await session.request()
            except AssertionError:
                return  # the session ended
            task = asyncio.create_task(answer(session, request))
            tasks.add(task)
            task.add_done_callback(tasks.discard)

    servers = []
    while not stop.is_set():
        get = asyncio.create_task(gateway.session())
        done, _ = await asyncio.wait({get, asyncio.create_task(stop.wait())}, return_when=asyncio.FIRST_COMPLETED)
        if get in done:
            servers.append(asyncio.create_task(serve(get.result())))
        else:
            get.cancel()
    for s in servers:
        s.cancel()


async def test_calls_beyond_the_cap_wait_first_come_first_served(gateway: Gateway) -> None:
    conn = await halcyx_remote.connect(gateway.url, TOKEN, max_in_flight=3)
    session = await gateway.session()
    calls = [conn.query(f"{{ q{i} }}") for i in range(7)]
    on_wire = [await asyncio.wait_for(session.request(), LIMIT) for _ in range(3)]
    assert [r.envelope["document"] for r in on_wire] == ["{ q0 }", "{ q1 }", "{ q2 }"]
    await asyncio.sleep(0.05)
    assert len(session.requests) == 3  # the rest wait for a place
    # Answered out of order: each reply reaches its own caller, and each freed place goes to the
    # longest waiting call.
    await session.reply(on_wire[2].id, {"data": 2})
    assert (await asyncio.wait_for(session.request(), LIMIT)).envelope["document"] == "{ q3 }"
    await session.reply(on_wire[0].id, {"data": 0})
    assert (await asyncio.wait_for(session.request(), LIMIT)).envelope["document"] == "{ q4 }"
    assert await asyncio.wait_for(calls[2], LIMIT) == '{"data":2,"errors":null}'
    assert await asyncio.wait_for(calls[0], LIMIT) == '{"data":0,"errors":null}'
    assert not calls[1].done()
    calls[1].cancel()  # on the wire: its place is freed, its late reply discarded
    assert (await asyncio.wait_for(session.request(), LIMIT)).envelope["document"] == "{ q5 }"
    await session.reply(on_wire[1].id, {"data": "late"})
    for request in session.requests[3:]:
        await session.reply(request.id, {"data": request.envelope["document"]})
    nxt = await asyncio.wait_for(session.request(), LIMIT)
    assert nxt.envelope["document"] == "{ q6 }"
    await session.reply(nxt.id, {"data": "six"})
    assert [await asyncio.wait_for(c, LIMIT) for c in calls[3:]] == [
        '{"data":"{ q3 }","errors":null}', '{"data":"{ q4 }","errors":null}', '{"data":"{ q5 }","errors":null}',
        '{"data":"six","errors":null}',
    ]
    assert not conn.closed


@pytest.mark.timeout(180)
async def test_every_reply_reaches_its_own_caller_under_random_cancellation(gateway: Gateway) -> None:
    stop = asyncio.Event()
    server = asyncio.create_task(_serve_echo(gateway, True, stop))
    conn = await halcyx_remote.connect(gateway.url, TOKEN, max_in_flight=64)
    rng = random.Random(7)
    total, answered, cancelled = 20_000, 0, 0
    pending: set[asyncio.Future[str]] = set()

    async def settle(document: str, call: asyncio.Future[str]) -> None:
        nonlocal answered, cancelled
        if rng.random() < 0.3:
            await asyncio.sleep(rng.random() * 0.002)
            call.cancel()
        try:
            text = await call
        except asyncio.CancelledError:
            cancelled += 1
            return
        assert text == f'{{"data":"{document}","errors":null}}'
        answered += 1

    for i in range(total):
        document = f"{{ call{i} }}"
        pending.add(asyncio.ensure_future(settle(document, conn.query(document))))
        if len(pending) >= 96:
            done, pending = await asyncio.wait(pending, return_when=asyncio.FIRST_COMPLETED)
            for d in done:
                d.result()
    for d in await asyncio.gather(*pending):
        pass
    assert answered + cancelled == total and answered > total // 2
    assert not conn.closed  # no reply was taken for another's: nothing unknown ever came
    stop.set()
    await conn.close()
    await server


async def test_calls_wanting_text_and_objects_side_by_side_each_get_their_own(gateway: Gateway) -> None:
    # A reply's data is read before it is known whose it is: query() wants it as text,
    # query_data() as objects, and whichever mix is on the wire (callers coming and going, some
    # cancelled) each must get its own, in its own form.
    stop = asyncio.Event()
    server = asyncio.create_task(_serve_echo(gateway, True, stop))
    conn = await halcyx_remote.connect(gateway.url, TOKEN, max_in_flight=16)
    rng = random.Random(11)
    pending: set[asyncio.Future[None]] = set()
    answered = 0

    async def one(i: int) -> None:
        nonlocal answered
        document = f"{{ call{i} }}"
        as_text = rng.random() < 0.5
        call = asyncio.ensure_future(conn.query(document) if as_text else conn.query_data(document))
        if rng.random() < 0.2:
            await asyncio.sleep(rng.random() * 0.002)
            call.cancel()
        try:
            got = await call
        except asyncio.CancelledError:
            return
        assert got == (f'{{"data":"{document}","errors":null}}' if as_text else document)
        answered += 1

    for i in range(3000):
        pending.add(asyncio.ensure_future(one(i)))
        if len(pending) >= 24:
            done, pending = await asyncio.wait(pending, return_when=asyncio.FIRST_COMPLETED)
            for d in done:
                d.result()
    await asyncio.gather(*pending)
    assert answered > 1500 and not conn.closed
    stop.set()
    await conn.close()
    await server


@pytest.mark.timeout(180)
async def test_blocking_callers_on_several_threads_each_get_their_own_reply(gateway: Gateway) -> None:
    stop = asyncio.Event()
    server = asyncio.create_task(_serve_echo(gateway, True, stop))
    conn = await in_thread(halcyx_remote.sync.connect, gateway.url, TOKEN, max_in_flight=16)
    wrong: list[str] = []
    counts = {"answered": 0, "timed_out": 0}
    lock = threading.Lock()

    def caller(n: int) -> None:
        rng = random.Random(n)
        for i in range(300):
            document = f"{{ t{n} c{i} }}"
            try:
                text = conn.query(document, timeout=0.002 if rng.random() < 0.3 else 20)
            except TimeoutError:
                with lock:
                    counts["timed_out"] += 1
                continue
            with lock:
                counts["answered"] += 1
                if text != f'{{"data":"{document}","errors":null}}':
                    wrong.append(text)

    await asyncio.gather(*(in_thread(caller, n) for n in range(8)))
    assert not wrong
    assert counts["answered"] + counts["timed_out"] == 2400 and counts["answered"] > 1000
    assert not conn.closed
    stop.set()
    await in_thread(conn.close)
    await server


@pytest.mark.parametrize("ending", ["gateway-close", "gateway-drop", "client-close"])
async def test_a_session_that_ends_fails_calls_on_the_wire_and_waiting_ones(gateway: Gateway, ending: str) -> None:
    conn = await halcyx_remote.connect(gateway.url, TOKEN, max_in_flight=4)
    session = await gateway.session()
    calls = [conn.query(f"{{ q{i} }}") for i in range(6)]
    for _ in range(4):
        await asyncio.wait_for(session.request(), LIMIT)
    if ending == "gateway-close":
        await session.close(1000, "bye")
    elif ending == "gateway-drop":
        session.drop()
    else:
        closing = conn.close()
    outcomes = await asyncio.gather(*calls, return_exceptions=True)
    assert [str(o) for o in outcomes] == [NO_RESPONSE] * 4 + [RECEIVER_GONE] * 2
    with pytest.raises(halcyx_remote.HalcyxError, match=RECEIVER_GONE):
        await conn.query("{ later }")
    if ending == "client-close":
        await asyncio.wait_for(closing, LIMIT)


async def test_keepalive_timeout_with_calls_on_the_wire(gateway: Gateway, proxy: Any) -> None:
    conn = await halcyx_remote.connect(proxy.url(), TOKEN, max_in_flight=8, ping_interval=0.05, ping_timeout=0.2)
    link, session = await proxy.link(), await gateway.session()
    calls = [conn.query(f"{{ q{i} }}") for i in range(8)]
    for _ in range(8):
        await asyncio.wait_for(session.request(), LIMIT)
    link.stall()
    outcomes = await asyncio.wait_for(asyncio.gather(*calls, return_exceptions=True), LIMIT)
    assert [str(o) for o in outcomes] == [NO_RESPONSE] * 8
    assert conn.closed and conn.close_code is None


# ---------------------------------------------------------------------------------------------
# open_timeout


async def _listener_that_never_accepts() -> tuple[socket.socket, str]:
    # The kernel completes TCP handshakes into the backlog; nothing ever reads them.
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    s.listen(8)
    return s, f"ws://127.0.0.1:{s.getsockname()[1]}/"


@pytest.mark.parametrize("api", ["asyncio", "sync"])
@pytest.mark.parametrize("peer", ["never-accepts", "accepts-then-stalls"])
async def test_open_timeout_bounds_a_silent_opening(api: str, peer: str) -> None:
    accepted: list[asyncio.StreamWriter] = []
    closed = asyncio.Event()

    async def stall(reader: asyncio.StreamReader, writer: asyncio.StreamWriter) -> None:
        accepted.append(writer)
        await reader.read()  # until the client lets go
        closed.set()

    if peer == "never-accepts":
        listener, url = await _listener_that_never_accepts()
        server = None
    else:
        server = await asyncio.start_server(stall, "127.0.0.1", 0)
        url = f"ws://127.0.0.1:{server.sockets[0].getsockname()[1]}/"
    try:
        with pytest.raises(halcyx_remote.HalcyxError) as raised:
            await asyncio.wait_for(_connect(api, url, open_timeout=0.3), LIMIT)
        assert raised.value.kind == "communication"
        assert str(raised.value) == (
            "Communication error: opening timed out: no connection and opening handshake within 0.3 seconds"
        )
        if server is not None:
            await asyncio.wait_for(closed.wait(), LIMIT)  # nothing is left open
    finally:
        if server is not None:
            server.close()
        else:
            listener.close()


async def test_open_timeout_leaves_a_prompt_gateway_alone(gateway: Gateway) -> None:
    gateway.responder = lambda request: reply_text(request.id, {"data": 1})
    conn = await halcyx_remote.connect(gateway.url, TOKEN, open_timeout=0.2)
    await asyncio.sleep(0.4)  # well past the bound: the open session is not touched
    assert await asyncio.wait_for(conn.query("{ a }"), LIMIT) == '{"data":1,"errors":null}'
    assert not conn.closed


# ---------------------------------------------------------------------------------------------
# close_code and close_reason


@pytest.mark.parametrize("api", ["asyncio", "sync"])
@pytest.mark.parametrize(
    ("ending", "code", "reason"),
    [
        ("gateway-close-frame", 4001, "show over"),
        ("gateway-close-without-code", 1005, ""),
        ("client-close", 1000, ""),
        ("cut", None, None),
    ],
)
async def test_close_code_and_reason(gateway: Gateway, api: str, ending: str, code: Any, reason: Any) -> None:
    conn = await _connect(api, gateway.url)
    session = await gateway.session()
    assert (conn.close_code, conn.close_reason) == (None, None)
    if ending == "gateway-close-frame":
        await session.close(4001, "show over")
    elif ending == "gateway-close-without-code":
        await session.close(None)
    elif ending == "client-close":
        await (conn.close() if api == "asyncio" else in_thread(conn.close))
    else:
        session.drop()
    for _ in range(200):
        if conn.closed and (conn.close_code is not None or code is None):
            break
        await asyncio.sleep(0.01)
    await asyncio.sleep(0.05)
    assert conn.closed
    assert (conn.close_code, conn.close_reason) == (code, reason)


# ---------------------------------------------------------------------------------------------
# A refused opening


@pytest.mark.parametrize("api", ["asyncio", "sync"])
@pytest.mark.parametrize(("status", "text"), [(401, "401 Unauthorized"), (500, "500 Internal Server Error")])
async def test_refused_opening_carries_status_and_body(gateway: Gateway, api: str, status: int, text: str) -> None:
    gateway.reject_with = status
    with pytest.raises(halcyx_remote.HalcyxError) as raised:
        await asyncio.wait_for(_connect(api, gateway.url), LIMIT)
    error = raised.value
    assert str(error) == f"Communication error: HTTP error: {text}"
    assert (error.kind, error.http_status, error.http_body) == ("communication", status, "refused\n")


async def test_other_errors_carry_no_http_status(gateway: Gateway) -> None:
    with pytest.raises(halcyx_remote.HalcyxError) as raised:
        await halcyx_remote.connect("ws://127.0.0.1:1/", TOKEN)
    assert (raised.value.http_status, raised.value.http_body) == (None, None)


# ---------------------------------------------------------------------------------------------
# Against the simulator


@pytest.mark.parametrize(("sim_cap", "blocked"), [(None, False), (1, True)])
async def test_a_slow_query_holds_no_cue_behind_it(sim_cap: Any, blocked: bool) -> None:
    # A watcher's slow query and the cues fired after it share one connection. With the
    # simulator's cap at 1, the gateway itself holds the cue back, as capped gateways do.
    from halcyx_remote.testing import Simulator

    async with Simulator(max_in_flight=sim_cap) as sim:
        sim.delay(1.0, path="system")
        conn = await halcyx_remote.connect(sim.url, sim.token(), max_in_flight=4)
        slow = conn.query_system_info()
        await asyncio.sleep(0.1)
        cue = conn.post_message("cues", '{"cue": 1}')
        done, _ = await asyncio.wait({cue}, timeout=0.5)
        assert bool(done) is not blocked
        info = await asyncio.wait_for(slow, LIMIT)
        await asyncio.wait_for(cue, LIMIT)
        assert info.serial
        await conn.close()
