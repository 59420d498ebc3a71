"""The life of a connection: close(), `async with`, `closed`, the close frame the gateway sees
however a connection ends, keepalive against silent, stalled and answering gateways, and
processes that exit with connections and keepalive timers running."""

from __future__ import annotations

import asyncio
import base64
import gc
import hashlib
import logging
import math
import sys
import textwrap
from collections.abc import Awaitable, Callable
from typing import Any

import pytest

import halcyx_remote
from conftest import run_python
from faultproxy import DOWN, FaultProxy, Link
from gateway import TOKEN, Gateway, Session, reply_text

pytestmark = [pytest.mark.asyncio, pytest.mark.timeout(30), pytest.mark.every_python]

CLIENT_LOGGER = "halcyx_remote.client"
NO_RESPONSE = "unknown: no response"
RECEIVER_GONE = "message sending error, reason: send failed because receiver is gone"
# Generous: only a broken module ever waits this long.
LIMIT = 10.0


async def _failure(future: Awaitable[Any]) -> str:
    with pytest.raises(halcyx_remote.HalcyxError) as raised:
        await asyncio.wait_for(future, LIMIT)
    return str(raised.value)


async def _becomes_closed(conn: halcyx_remote.Halcyx) -> bool:
    async def poll() -> None:
        while not conn.closed:
            await asyncio.sleep(0.005)

    await asyncio.wait_for(poll(), LIMIT)
    return conn.closed


def _warnings(caplog: pytest.LogCaptureFixture) -> list[str]:
    return [r.getMessage() for r in caplog.records if r.name == CLIENT_LOGGER and r.levelno == logging.WARNING]


# ---------------------------------------------------------------------------------------------
# close() and async with: what the gateway sees


async def _close(gateway: Gateway) -> Session:
    conn = await halcyx_remote.connect(gateway.url, TOKEN)
    session = await gateway.session()
    assert await asyncio.wait_for(conn.close(), LIMIT) is None
    assert conn.closed
    return session


async def _leave_async_with(gateway: Gateway) -> Session:
    async with await halcyx_remote.connect(gateway.url, TOKEN) as conn:
        assert isinstance(conn, halcyx_remote.Halcyx)
        session = await gateway.session()
        assert not conn.closed
    assert conn.closed
    return session


async def _raise_in_async_with(gateway: Gateway) -> Session:
    with pytest.raises(ZeroDivisionError):
        async with await halcyx_remote.connect(gateway.url, TOKEN) as conn:
            session = await gateway.session()
            1 / 0
    assert conn.closed
    return session


async def _cancel_in_async_with(gateway: Gateway) -> Session:
    inside = asyncio.Event()
    sessions: list[Session] = []

    async def block() -> None:
        async with await halcyx_remote.connect(gateway.url, TOKEN) as conn:
            sessions.append(await gateway.session())
            pending = conn.query("{ never answered }")
            inside.set()
            await pending

    task = asyncio.create_task(block())
    await asyncio.wait_for(inside.wait(), LIMIT)
    await sessions[0].request()
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await asyncio.wait_for(task, LIMIT)
    return sessions[0]


async def _drop_last_reference(gateway: Gateway) -> Session:
    conn = await halcyx_remote.connect(gateway.url, TOKEN)
    session = await gateway.session()
    del conn
    gc.collect()
    return session


async def _cancel_the_close(gateway: Gateway) -> Session:
    conn = await halcyx_remote.connect(gateway.url, TOKEN)
    session = await gateway.session()
    closing = conn.close()
    closing.cancel()
    assert conn.closed
    return session


@pytest.mark.parametrize(
    "ending",
    [_close, _leave_async_with, _raise_in_async_with, _cancel_in_async_with, _drop_last_reference, _cancel_the_close],
    ids=["close", "async-with", "async-with-raising", "async-with-cancelled", "last-reference-dropped",
         "close-cancelled"],
)
async def test_gateway_sees_a_normal_closure(gateway: Gateway, ending: Callable[[Gateway], Awaitable[Session]]) -> None:
    session = await ending(gateway)
    assert await asyncio.wait_for(session.closed_with(), LIMIT) == 1000


async def test_close_fails_the_waiting_queued_and_later_calls(conn: halcyx_remote.Halcyx, session: Session) -> None:
    waiting = conn.query("{ waiting }")
    await session.request()
    queued: list[asyncio.Future[Any]] = [conn.start_script("/s"), conn.post_message("c", "1"), conn.play_sequence("/p")]
    closing = conn.close()
    assert conn.closed  # at the call, before the close has run
    later = conn.query_system_info()
    assert await asyncio.wait_for(closing, LIMIT) is None
    assert await _failure(waiting) == NO_RESPONSE
    assert [await _failure(f) for f in queued] == [RECEIVER_GONE] * 3
    assert await _failure(later) == RECEIVER_GONE
    assert await _failure(conn.query("{ after }")) == RECEIVER_GONE
    assert len(session.requests) == 1  # nothing queued reached the gateway
    assert await asyncio.wait_for(session.closed_with(), LIMIT) == 1000
    # Closing again completes, and changes nothing.
    assert await asyncio.wait_for(conn.close(), LIMIT) is None
    assert conn.closed


async def test_close_is_bounded_when_the_gateway_never_answers_it(gateway: Gateway, proxy: FaultProxy) -> None:
    conn = await halcyx_remote.connect(proxy.url(), TOKEN)
    link = await proxy.link()
    link.stall()  # neither the close frame nor any answer gets through
    assert await asyncio.wait_for(conn.close(), LIMIT) is None
    assert conn.closed
    await asyncio.wait_for(link.client_closed.wait(), LIMIT)


# ---------------------------------------------------------------------------------------------
# closed, however a session ends


async def _gateway_closes(session: Session, link: Link) -> None:
    await session.close(1000, "bye")


async def _gateway_drops_tcp(session: Session, link: Link) -> None:
    session.drop()


async def _gateway_sends_garbage(session: Session, link: Link) -> None:
    await session.send("not an envelope")


async def _link_reset(session: Session, link: Link) -> None:
    link.reset()


async def _link_stalls_under_keepalive(session: Session, link: Link) -> None:
    link.stall()


@pytest.mark.parametrize(
    "ending",
    [_gateway_closes, _gateway_drops_tcp, _gateway_sends_garbage, _link_reset, _link_stalls_under_keepalive],
    ids=["gateway-close-frame", "gateway-drops-tcp", "undecodable-message", "transport-reset", "keepalive-timeout"],
)
async def test_closed_once_the_session_ends(
    gateway: Gateway, proxy: FaultProxy, ending: Callable[[Session, Link], Awaitable[None]]
) -> None:
    conn = await halcyx_remote.connect(proxy.url(), TOKEN, ping_interval=0.2)
    link, session = await proxy.link(), await gateway.session()
    waiting = conn.query("{ waiting }")
    await session.request()
    assert not conn.closed
    await ending(session, link)
    assert await _failure(waiting) == NO_RESPONSE
    assert await _becomes_closed(conn)
    assert await _failure(conn.query_system_info()) == RECEIVER_GONE
    # Closing a lost session completes at once (well within the close bound).
    assert await asyncio.wait_for(conn.close(), 0.9) is None


# ---------------------------------------------------------------------------------------------
# Keepalive


async def test_keepalive_ends_a_stalled_session_like_a_lost_one(
    gateway: Gateway, proxy: FaultProxy, caplog: pytest.LogCaptureFixture
) -> None:
    caplog.set_level(logging.DEBUG, logger=CLIENT_LOGGER)
    conn = await halcyx_remote.connect(proxy.url(), TOKEN, ping_interval=0.2, ping_timeout=0.3)
    link, session = await proxy.link(), await gateway.session()
    waiting = conn.query("{ waiting }")
    queued = conn.play_sequence("/p")
    await session.request()
    link.stall()
    # interval + timeout + a generous margin
    assert await _failure(asyncio.wait_for(waiting, 0.5 + LIMIT)) == NO_RESPONSE
    assert conn.closed
    assert await _failure(queued) == RECEIVER_GONE
    assert await _failure(conn.start_script("/s")) == RECEIVER_GONE
    assert _warnings(caplog) == ["keepalive timeout, shutting down: nothing received for 0.3 s after a ping"]


async def _accept_upgrade(reader: asyncio.StreamReader, writer: asyncio.StreamWriter) -> None:
    """The server's side of the opening handshake, by hand, for peers the gateway cannot play."""
    request = await reader.readuntil(b"\r\n\r\n")
    key = next(line.split(b":", 1)[1].strip() for line in request.split(b"\r\n")
               if line.lower().startswith(b"sec-websocket-key:"))
    accept = base64.b64encode(hashlib.sha1(key + b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11").digest())
    writer.write(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                 b"Sec-WebSocket-Accept: " + accept + b"\r\n\r\n")


async def test_keepalive_ends_a_session_whose_gateway_never_answers_after_the_handshake(
    strict_loop: asyncio.AbstractEventLoop,
) -> None:
    # A server that completes the opening handshake and then reads nothing and sends nothing.
    async def handle(reader: asyncio.StreamReader, writer: asyncio.StreamWriter) -> None:
        await _accept_upgrade(reader, writer)
        await asyncio.sleep(3600)

    server = await asyncio.start_server(handle, "127.0.0.1", 0)
    try:
        port = server.sockets[0].getsockname()[1]
        conn = await halcyx_remote.connect(f"ws://127.0.0.1:{port}/", TOKEN, ping_interval=0.1)
        assert await _failure(conn.query("{ waiting }")) == NO_RESPONSE
        assert conn.closed
    finally:
        server.close()


async def test_a_call_made_after_the_gateways_close_frame_fails_without_being_sent(
    strict_loop: asyncio.AbstractEventLoop,
) -> None:
    # The gateway says goodbye (close 1012), reads the client's answer and then leaves TCP open
    # for a while, as a peer may. The session is over from the close frame on: a call made then
    # fails at once as one that could not be sent, not as one that went out and got no answer.
    answered = asyncio.Event()

    async def handle(reader: asyncio.StreamReader, writer: asyncio.StreamWriter) -> None:
        await _accept_upgrade(reader, writer)
        writer.write(b"\x88\x02\x03\xf4")  # close, code 1012
        head = await reader.readexactly(2)
        assert head[0] == 0x88, head  # the client's close frame: masked, its code and nothing more
        await reader.readexactly(4 + (head[1] & 0x7F))
        answered.set()
        await asyncio.sleep(3600)

    server = await asyncio.start_server(handle, "127.0.0.1", 0)
    try:
        port = server.sockets[0].getsockname()[1]
        conn = await halcyx_remote.connect(f"ws://127.0.0.1:{port}/", TOKEN)
        await asyncio.wait_for(answered.wait(), LIMIT)
        assert await _failure(asyncio.wait_for(conn.query_system_info(), LIMIT)) == RECEIVER_GONE
        assert conn.closed and conn.close_code == 1012
    finally:
        server.close()


async def test_keepalive_keeps_an_idle_session_whose_gateway_answers_pings(gateway: Gateway) -> None:
    gateway.responder = lambda request: reply_text(request.id, {"data": "still here"})
    conn = await halcyx_remote.connect(gateway.url, TOKEN, ping_interval=0.02, ping_timeout=0.2)
    await asyncio.sleep(0.5)  # many intervals of silence but for the pongs
    assert not conn.closed
    assert await asyncio.wait_for(conn.query("{ q }"), LIMIT) == '{"data":"still here","errors":null}'
    assert not conn.closed
    await conn.close()


async def test_keepalive_keeps_a_session_whose_reply_comes_late_but_in_time(gateway: Gateway, proxy: FaultProxy) -> None:
    conn = await halcyx_remote.connect(proxy.url(), TOKEN, ping_interval=0.5, ping_timeout=0.5)
    link, session = await proxy.link(), await gateway.session()
    pending = conn.query("{ slow }")
    request = await session.request()
    link.stall(DOWN)  # the reply (and any pong) is held back for a while, well within 1 s
    await session.reply(request.id, {"data": "late"})
    await asyncio.sleep(0.2)
    await link.resume()
    assert await asyncio.wait_for(pending, LIMIT) == '{"data":"late","errors":null}'
    assert not conn.closed
    await conn.close()


async def test_without_keepalive_a_stalled_session_stays_open(gateway: Gateway, proxy: FaultProxy) -> None:
    conn = await halcyx_remote.connect(proxy.url(), TOKEN)
    link, session = await proxy.link(), await gateway.session()
    pending = conn.query("{ q }")
    await session.request()
    link.stall()
    with pytest.raises(asyncio.TimeoutError):
        await asyncio.wait_for(asyncio.shield(pending), 0.5)
    assert not conn.closed
    pending.cancel()
    await link.resume()
    await conn.close()


@pytest.mark.parametrize(
    ("kwargs", "error"),
    [
        ({"ping_interval": 0}, ValueError),
        ({"ping_interval": -1.0}, ValueError),
        ({"ping_interval": math.nan}, ValueError),
        ({"ping_interval": math.inf}, ValueError),
        ({"ping_interval": 10**400}, ValueError),
        ({"ping_interval": 1, "ping_timeout": 0.0}, ValueError),
        ({"ping_interval": 1, "ping_timeout": -math.inf}, ValueError),
        ({"ping_timeout": 1}, ValueError),
        ({"ping_interval": 0.001}, ValueError),  # below the floor: a flood, not a keepalive
        ({"ping_interval": "1"}, TypeError),
        ({"ping_interval": True}, TypeError),
        ({"ping_interval": 1, "ping_timeout": [1]}, TypeError),
    ],
)
async def test_bad_keepalive_arguments_raise_at_the_call(
    gateway: Gateway, kwargs: dict[str, Any], error: type[Exception]
) -> None:
    with pytest.raises(error):
        halcyx_remote.connect(gateway.url, TOKEN, **kwargs)
    assert not gateway.upgrades  # nothing was started


async def test_keepalive_arguments_are_keyword_only(gateway: Gateway) -> None:
    with pytest.raises(TypeError):
        halcyx_remote.connect(gateway.url, TOKEN, None, 1.0)  # type: ignore[call-arg]
    conn = await halcyx_remote.connect(gateway.url, TOKEN, None, ping_interval=1, ping_timeout=None)
    await conn.close()


# ---------------------------------------------------------------------------------------------
# Exit with connections open and keepalive timers running

RUNS = 3
EXIT_TIMEOUT = 30

CHILD = textwrap.dedent(
    """
    import asyncio, sys
    import halcyx_remote

    url, ending = sys.argv[1:3]
    KEEP = []

    async def main():
        for i in range(3):
            # Pings go out all the time; a timeout is not what this is about.
            conn = await halcyx_remote.connect(url, %r, ping_interval=0.01 * (i + 1), ping_timeout=30)
            KEEP.append(conn)
            KEEP.append(conn.query("{ hang }"))
            KEEP.append(conn.query_system_info())
        idle = await halcyx_remote.connect(url, %r, ping_interval=0.01)
        KEEP.append(idle.close())  # a close under way as well
        await asyncio.sleep(0.05)  # a few pings go out
        print("ready", flush=True)
        if ending == "sys.exit":
            sys.exit(3)

    asyncio.run(main())
    """
    % (TOKEN, TOKEN)
)


@pytest.mark.timeout(120)
@pytest.mark.parametrize("run", range(RUNS))
@pytest.mark.parametrize(("ending", "returncode"), [("return", 0), ("sys.exit", 3)])
async def test_exit_with_open_connections_and_keepalive_timers(
    gateway: Gateway, ending: str, returncode: int, run: int
) -> None:
    assert await run_python(CHILD, gateway.url, ending, limit=EXIT_TIMEOUT) == (returncode, "ready\n", "")


# ---------------------------------------------------------------------------------------------
# close() from callbacks that the module's own delivery runs

CLOSE_ROUNDS = 1000


@pytest.mark.timeout(120)
async def test_close_from_the_exception_handler_during_delivery_completes(gateway: Gateway) -> None:
    # Each session answers its first call, then sends a reply for an id never issued, which ends
    # it: the calls still queued fail, and since nobody kept their futures, asyncio reports each
    # unretrieved failure to the loop's exception handler while the module delivers the batch.
    # The handler closes the connection; every such close must complete.
    loop = asyncio.get_running_loop()
    info = {"system": {"serial": "S", "version": "V"}}

    def respond(request: Any) -> str:
        session = gateway.sessions[-1]
        loop.create_task(session.send(reply_text(10**9, {"data": info})))
        return reply_text(request.id, {"data": info})

    gateway.responder = respond
    closes: list[asyncio.Future[None]] = []
    current: list[halcyx_remote.Halcyx] = []
    loop.set_exception_handler(lambda _loop, _context: closes.append(current[-1].close()))
    for _ in range(CLOSE_ROUNDS):
        conn = await halcyx_remote.connect(gateway.url, TOKEN)
        current.append(conn)
        for _ in range(3):
            conn.query_system_info()  # dropped at once: nothing retrieves its outcome
        while not conn.closed:
            await asyncio.sleep(0.0005)
    gc.collect()
    await asyncio.sleep(0.05)
    assert closes, "the exception handler never ran"
    done, pending = await asyncio.wait(closes, timeout=LIMIT)
    assert not pending, f"{len(pending)} of {len(closes)} closes never completed"
    assert all(f.result() is None for f in done)


@pytest.mark.parametrize(
    ("kwargs", "text"),
    [
        ({"ping_interval": 0.005}, "ping_interval must be at least 0.01 seconds"),
        ({"ping_interval": 10**309}, "ping_interval is too large a number of seconds"),
        ({"ping_interval": 1, "ping_timeout": 10**309}, "ping_timeout is too large a number of seconds"),
    ],
)
async def test_keepalive_refusals_say_why(gateway: Gateway, kwargs: dict[str, Any], text: str) -> None:
    with pytest.raises(ValueError, match=f"^{text}$"):
        halcyx_remote.connect(gateway.url, TOKEN, **kwargs)


async def test_keepalive_pings_after_every_interval_of_silence_while_answered(
    gateway: Gateway, caplog: pytest.LogCaptureFixture
) -> None:
    # The gateway answers every ping at once: the next one follows a full interval after the
    # answer, not ping_timeout after the ping.
    caplog.set_level(1, logger=CLIENT_LOGGER)
    conn = await halcyx_remote.connect(gateway.url, TOKEN, ping_interval=0.05, ping_timeout=5)
    await asyncio.sleep(1.5)
    await conn.close()
    pongs = [r for r in caplog.records if r.getMessage().startswith("Received message: Ok(Pong(")]
    assert len(pongs) >= 4, len(pongs)  # about 30; pinging every ping_timeout gives 1


@pytest.mark.parametrize("code", [5000, 65535])
async def test_a_close_code_that_rfc_6455_forbids_fails_the_session(
    conn: halcyx_remote.Halcyx, session: Session, caplog: pytest.LogCaptureFixture, code: int
) -> None:
    caplog.set_level(logging.WARNING, logger=CLIENT_LOGGER)
    waiting = conn.query("{ a }")
    await session.request()
    # A close frame as the gateway's WebSocket layer would not write it: unmasked, code only.
    session.ws.transport.write(b"\x88\x02" + code.to_bytes(2, "big"))
    assert await _failure(waiting) == NO_RESPONSE
    assert conn.closed
    assert _warnings(caplog) == [
        "message handler error, shutting down: Decode(\"protocol error: the gateway closed with the invalid close "
        f"code {code}\")"
    ]


# argv: url, how many requests to abandon. The gateway never answers; each call is cancelled
# once its envelope has had time to leave. Prints the growth of the process's resident memory.
ABANDONED_CHILD = textwrap.dedent(
    """
    import asyncio, sys
    import halcyx_remote

    url, count = sys.argv[1], int(sys.argv[2])
    TOKEN = %r

    def rss():
        with open("/proc/self/statm") as f:
            return int(f.read().split()[1]) * 4096

    async def abandon(conn, n):
        for _ in range(n):
            call = conn.query_system_info()
            await asyncio.sleep(0.0005)
            call.cancel()

    async def main():
        conn = await halcyx_remote.connect(url, TOKEN)
        await abandon(conn, 2000)  # allocator and caches settle
        before = rss()
        await abandon(conn, count)
        print(rss() - before)

    asyncio.run(main())
    """
    % TOKEN
)


@pytest.mark.timeout(120)
async def test_abandoned_requests_leave_almost_nothing_behind(gateway: Gateway) -> None:
    gateway.responder = lambda request: None
    count = 20_000
    code, out, err = await run_python(ABANDONED_CHILD, gateway.url, str(count), limit=90)
    assert code == 0, err
    # Calls cancelled before their envelope left leave nothing anyway; those sent are the test.
    sent = len(gateway.sessions[0].requests) - 2000
    assert sent >= 5000, sent
    growth = int(out)
    # A request kept until its session ends costs hundreds of bytes; an abandoned id a few.
    assert growth < 64 * sent + 1024 * 1024, f"resident memory grew by {growth} bytes over {sent} abandoned requests"


async def test_a_second_reply_to_an_abandoned_request_ends_the_session(
    conn: halcyx_remote.Halcyx, session: Session, caplog: pytest.LogCaptureFixture
) -> None:
    caplog.set_level(logging.DEBUG, logger=CLIENT_LOGGER)
    call = conn.query("{ a }")
    request = await session.request()
    call.cancel()
    await asyncio.sleep(0.01)
    await session.reply(request.id, {"data": 1})  # late: dropped, the session goes on
    later = conn.query("{ b }")
    await session.answer(2)
    assert await asyncio.wait_for(later, LIMIT) == '{"data":2,"errors":null}'
    await session.reply(request.id, {"data": 1})  # answered once already: unknown now
    assert await _becomes_closed(conn)
    # The records reach Python's logging on the loop's thread, a moment after the session ended.
    ended = 'message handler error, shutting down: Decode("Received message for unknown request")'
    for _ in range(int(LIMIT / 0.01)):
        if ended in _warnings(caplog):
            break
        await asyncio.sleep(0.01)
    assert ended in _warnings(caplog)
    messages = [r.getMessage() for r in caplog.records if r.name == CLIENT_LOGGER]
    assert f"Discarding reply for request {request.id}: its caller is gone" in messages
