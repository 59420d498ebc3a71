"""Faults on real sockets: connections cut, reset or stalled by a proxy at chosen points of the
handshake and of an exchange, and gateways that break the WebSocket protocol, send messages
over the size limit or nested too deep, flood pings or answer the upgrade with something else.
Every call must end as documented or stay pending until cancelled, and new connections must
work afterwards.
(Closes, binary and garbage messages and replies for unknown ids are in test_session.py.)"""

from __future__ import annotations

import asyncio
import base64
import hashlib
import itertools
import logging
import struct
from collections.abc import Awaitable, Callable
from typing import Any

import pytest
from websockets.exceptions import ConnectionClosed

import halcyx_remote
from faultproxy import CUT, DOWN, RESET, STALL, UP, FaultProxy, Link
from gateway import TOKEN, Gateway, Request, Session, reply_text

pytestmark = [pytest.mark.asyncio, pytest.mark.timeout(15)]

CLIENT_LOGGER = "halcyx_remote.client"
NO_RESPONSE = "unknown: no response"
QUEUE_CLOSED = "message sending error, reason: send failed because receiver is gone"
SHUTTING_DOWN = "message handler error, shutting down: "
LIMIT = 64 * 1024 * 1024
STALL_WAIT = 0.2  # how long a call is left pending on a stalled connection before it is cancelled
METADATA = "x-halcyx-session-metadata"
_fresh = itertools.count()


async def _failure(future: Awaitable[Any]) -> str:
    with pytest.raises(halcyx_remote.HalcyxError) as raised:
        await future
    return str(raised.value)


def _warnings(caplog: pytest.LogCaptureFixture) -> list[str]:
    return [r.getMessage() for r in caplog.records if r.name == CLIENT_LOGGER and r.levelno == logging.WARNING]


async def _fresh_connection_works(gateway: Gateway, url: str | None = None) -> None:
    """A new connection (through `url`, or straight to the gateway) answers a call."""
    tag = f"fresh {next(_fresh)}"
    conn = await halcyx_remote.connect(url or gateway.url, TOKEN, tag)
    future = conn.query("{ fresh }")
    while not (found := [s for s in gateway.sessions if tag in (s.header(METADATA) or "")]):
        await asyncio.sleep(0.005)
    await found[0].answer("fresh")
    assert await future == '{"data":"fresh","errors":null}'


async def _connect_through(proxy: FaultProxy, gateway: Gateway) -> tuple[halcyx_remote.Halcyx, Link, Session]:
    conn = await halcyx_remote.connect(proxy.url(), TOKEN)
    return conn, await proxy.link(), await gateway.session()


# ---------------------------------------------------------------------------------------------
# The opening handshake

HANDSHAKE_STAGES = [
    pytest.param(UP, 0, id="before-upgrade-request"),
    pytest.param(UP, 10, id="inside-upgrade-request"),
    pytest.param(DOWN, 0, id="before-upgrade-response"),
    pytest.param(DOWN, 20, id="inside-upgrade-response"),
]


@pytest.mark.parametrize("action", [CUT, RESET])
@pytest.mark.parametrize(("direction", "after"), HANDSHAKE_STAGES)
async def test_connection_broken_during_the_handshake_fails_connect(
    gateway: Gateway, proxy: FaultProxy, direction: str, after: int, action: str
) -> None:
    proxy.arm_next(direction, after, action)
    text = await _failure(halcyx_remote.connect(proxy.url(), TOKEN))
    if action == RESET:
        assert text == "Communication error: Connection reset by peer"
    elif (direction, after) == (DOWN, 20):  # the status line had begun
        assert text == "Communication error: partial message"
    else:
        assert text == "Communication error: end of stream"
    proxy.disarm()
    await _fresh_connection_works(gateway, proxy.url())


@pytest.mark.every_python
@pytest.mark.parametrize(("direction", "after"), HANDSHAKE_STAGES)
async def test_connect_stalled_during_the_handshake_waits_until_cancelled_and_then_lets_go(
    gateway: Gateway, proxy: FaultProxy, direction: str, after: int
) -> None:
    proxy.arm_next(direction, after, STALL)
    with pytest.raises(asyncio.TimeoutError):
        await asyncio.wait_for(halcyx_remote.connect(proxy.url(), TOKEN), STALL_WAIT)
    link = proxy.links[0]
    assert link.struck.is_set()
    await link.client_closed.wait()  # the cancelled connect closed its socket
    proxy.disarm()
    await _fresh_connection_works(gateway, proxy.url())


# ---------------------------------------------------------------------------------------------
# An open session


async def _break_after_the_request(link: Link, session: Session, action: str) -> None:
    await session.request()
    link.cut() if action == CUT else link.reset()


def _break_inside_the_reply(offset: int) -> Callable[[Link, Session, str], Awaitable[None]]:
    async def run(link: Link, session: Session, action: str) -> None:
        link.arm(DOWN, offset, action)
        request = await session.request()
        # Longer than 125 bytes, so the frame header has an extended length (4 bytes in all).
        await session.reply(request.id, {"data": "x" * 200})

    return run


@pytest.mark.every_python
@pytest.mark.parametrize("action", [CUT, RESET])
@pytest.mark.parametrize(
    "breaking",
    [
        pytest.param(_break_after_the_request, id="request-written"),
        pytest.param(_break_inside_the_reply(0), id="before-reply"),
        pytest.param(_break_inside_the_reply(1), id="inside-frame-header"),
        pytest.param(_break_inside_the_reply(3), id="inside-extended-length"),
        pytest.param(_break_inside_the_reply(40), id="inside-payload"),
    ],
)
async def test_session_broken_mid_exchange_fails_the_holder_then_every_queued_and_later_call(
    gateway: Gateway,
    proxy: FaultProxy,
    caplog: pytest.LogCaptureFixture,
    breaking: Callable[[Link, Session, str], Awaitable[None]],
    action: str,
) -> None:
    conn, link, session = await _connect_through(proxy, gateway)
    holder = conn.query("{ held }")
    queued: list[asyncio.Future[Any]] = [conn.query_system_info(), conn.start_script("/s"), conn.post_message("c", "[1]")]
    await breaking(link, session, action)
    assert await _failure(holder) == NO_RESPONSE
    for future in queued:
        assert await _failure(future) == QUEUE_CLOSED
    assert await _failure(conn.play_sequence("/p")) == QUEUE_CLOSED
    assert len(session.requests) == 1
    warning = 'Decode("End of file")' if action == CUT else 'Decode("Connection reset by peer")'
    assert _warnings(caplog) == [SHUTTING_DOWN + warning]
    await session.ended.wait()
    await _fresh_connection_works(gateway, proxy.url())


async def _stall_after_the_request(link: Link, session: Session) -> None:
    await session.request()
    link.stall()


async def _stall_inside_the_reply(link: Link, session: Session) -> None:
    link.arm(DOWN, 3, STALL)
    request = await session.request()
    await session.reply(request.id, {"data": "late"})
    await link.struck.wait()


async def _stall_while_the_request_is_written(link: Link, session: Session) -> None:
    await link.struck.wait()


BIG_DOCUMENT = "{ big }" + " " * (32 << 20)  # more than the sockets on the way can buffer


async def _nth_request(session: Session, n: int) -> Request:
    while len(session.requests) <= n:
        await asyncio.sleep(0.005)
    return session.requests[n]


@pytest.mark.every_python
@pytest.mark.parametrize(
    ("stalling", "first_document"),
    [
        pytest.param(_stall_after_the_request, "{ first }", id="after-request-both-ways"),
        pytest.param(_stall_inside_the_reply, "{ first }", id="inside-reply-frame"),
        # The cancelled call's frame is still being written when the next call queues its own:
        # both must reach the gateway whole.
        pytest.param(_stall_while_the_request_is_written, BIG_DOCUMENT, id="while-a-large-request-is-written"),
    ],
)
async def test_stalled_session_keeps_the_call_pending_until_cancelled_and_frees_the_lock(
    gateway: Gateway,
    proxy: FaultProxy,
    caplog: pytest.LogCaptureFixture,
    stalling: Callable[[Link, Session], Awaitable[None]],
    first_document: str,
) -> None:
    caplog.set_level(logging.DEBUG, logger=CLIENT_LOGGER)
    conn, link, session = await _connect_through(proxy, gateway)
    if first_document is BIG_DOCUMENT:
        link.arm(UP, 100, STALL)
    first = conn.query(first_document)
    await stalling(link, session)
    with pytest.raises(asyncio.TimeoutError):
        await asyncio.wait_for(first, STALL_WAIT)
    # The lock is free: the next call goes ahead although the first never got a reply.
    second = conn.query("{ second }")
    await asyncio.sleep(0.05)  # room for the module to write (or queue) the second request
    await link.resume()
    request = await _nth_request(session, 1)
    assert (request.id, request.envelope["document"]) == (1, "{ second }")
    assert session.requests[0].envelope["document"] == first_document
    if ("reply", 0) not in session.events:
        await session.reply(0, {"data": "late"})
    await session.reply(1, {"data": "second"})
    assert await second == '{"data":"second","errors":null}'
    third = conn.query("{ third }")
    await session.reply((await _nth_request(session, 2)).id, {"data": "third"})
    assert await third == '{"data":"third","errors":null}'
    messages = [r.getMessage() for r in caplog.records if r.name == CLIENT_LOGGER]
    assert "Discarding reply for request 0: its caller is gone" in messages
    assert not _warnings(caplog)


# ---------------------------------------------------------------------------------------------
# Gateways that break the protocol


def frame(opcode: int, payload: bytes = b"", fin: bool = True, rsv: int = 0, mask: bytes | None = None,
          length: int | None = None) -> bytes:
    """One WebSocket frame as a server would write it (unmasked unless `mask` is given)."""
    n = len(payload) if length is None else length
    head = bytes([(0x80 if fin else 0) | rsv << 4 | opcode])
    bit = 0x80 if mask else 0
    if n < 126:
        head += bytes([bit | n])
    elif n < 1 << 16:
        head += bytes([bit | 126]) + struct.pack("!H", n)
    else:
        head += bytes([bit | 127]) + struct.pack("!Q", n)
    if mask:
        head += mask
        payload = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
    return head + payload


TEXT, CONTINUATION, CLOSE, PING = 1, 0, 8, 9


@pytest.mark.parametrize(
    ("raw", "error"),
    [
        pytest.param(frame(TEXT, b'"\xff\xfe"'), "The WebSocket frame payload was not valid utf8", id="text-not-utf8"),
        pytest.param(frame(3, b"x"), "The WebSocket frame contained an illegal opcode", id="reserved-opcode"),
        pytest.param(frame(0xB, b"x"), "The WebSocket frame contained an illegal opcode", id="reserved-control-opcode"),
        pytest.param(frame(TEXT, b"{}", rsv=4), "The WebSocket frame contained illegal reserved bits", id="rsv1"),
        pytest.param(frame(TEXT, b"{}", mask=b"abcd"), "The WebSocket frame was masked", id="masked"),
        pytest.param(frame(CONTINUATION, b"{}"), "The WebSocket continuation frame was unexpected", id="lone-continuation"),
        pytest.param(
            frame(TEXT, b'{"a"', fin=False) + frame(TEXT, b"{}"), "The WebSocket data frame was unexpected",
            id="new-message-inside-a-fragmented-one",
        ),
        pytest.param(frame(PING, b"x" * 126), "The WebSocket control frame size was invalid", id="ping-over-125"),
        pytest.param(frame(PING, b"x", fin=False), "The WebSocket control frame was fragmented", id="fragmented-ping"),
        pytest.param(frame(CLOSE, b"\x03"), "The WebSocket close frame payload size was invalid", id="close-one-byte"),
        pytest.param(frame(CLOSE, struct.pack("!H", 999)), "The WebSocket close frame reason code was invalid", id="close-code-999"),
        pytest.param(
            frame(CLOSE, struct.pack("!H", 1005)), "The WebSocket close frame reason code was invalid", id="close-code-1005"
        ),
        pytest.param(
            frame(CLOSE, struct.pack("!H", 1000) + b"\xff"), "The WebSocket close frame payload was not valid utf8",
            id="close-reason-not-utf8",
        ),
        pytest.param(bytes([0x81, 126, 0, 2]) + b"{}", "The WebSocket frame size was not canonical", id="length-not-minimal"),
        pytest.param(
            frame(TEXT, length=1 << 63)[:10], "The WebSocket message exceeded the locally configured limit", id="length-2-63"
        ),
    ],
)
async def test_protocol_violation_ends_the_session(
    gateway: Gateway, conn: halcyx_remote.Halcyx, session: Session, caplog: pytest.LogCaptureFixture,
    raw: bytes, error: str
) -> None:
    waiting = conn.query("{ a }")
    await session.request()
    session.ws.transport.write(raw)
    assert await _failure(waiting) == NO_RESPONSE
    assert await _failure(conn.query("{ b }")) == QUEUE_CLOSED
    assert _warnings(caplog) == [f'{SHUTTING_DOWN}Decode("{error}")']
    await session.ended.wait()
    await _fresh_connection_works(gateway)


async def test_close_frame_ends_the_session_even_if_the_gateway_keeps_the_connection_open(
    gateway: Gateway, proxy: FaultProxy, caplog: pytest.LogCaptureFixture
) -> None:
    conn, link, session = await _connect_through(proxy, gateway)
    waiting = conn.query("{ a }")
    await session.request()
    link.stall(UP)  # the gateway never hears the module's answering close frame, so it keeps the connection
    link.inject(DOWN, frame(CLOSE, struct.pack("!H", 1000) + b"bye"))
    with pytest.raises(halcyx_remote.HalcyxError) as raised:
        await asyncio.wait_for(waiting, 2)  # a hang, not a slow answer: the other cases take milliseconds
    assert str(raised.value) == NO_RESPONSE
    assert await _failure(conn.query("{ b }")) == QUEUE_CLOSED
    assert _warnings(caplog) == [SHUTTING_DOWN + 'Decode("got close frame, reason: bye")']


async def test_fragmented_reply_with_pings_between_and_a_character_split_across_frames(
    conn: halcyx_remote.Halcyx, session: Session, caplog: pytest.LogCaptureFixture
) -> None:
    future = conn.query("{ a }")
    request = await session.request()
    text = reply_text(request.id, {"data": "é😀"}).encode()  # json.dumps escapes: use raw UTF-8 below
    text = text.replace(b"\\u00e9\\ud83d\\ude00", "é😀".encode())
    cut1, cut2 = text.index("é".encode()) + 1, text.index("😀".encode()) + 2  # inside each character
    session.ws.transport.write(
        frame(TEXT, text[:cut1], fin=False) + frame(PING, b"p1") + frame(CONTINUATION, text[cut1:cut2], fin=False)
        + frame(PING, b"p2") + frame(CONTINUATION, text[cut2:])
    )
    assert await future == '{"data":"é😀","errors":null}'
    later = conn.query("{ b }")
    await session.answer(2)
    assert await later == '{"data":2,"errors":null}'
    assert not _warnings(caplog)


# Sizes on either side of the first read of a reply (256 bytes) and of the piece in which a
# request is masked and written (256 bytes up to 4 KiB).
EDGE_SIZES = [0, 1, 200, 255, 256, 257, 1000, 4095, 4096, 4097, 70_000]


@pytest.mark.parametrize("size", EDGE_SIZES)
async def test_requests_and_replies_of_sizes_around_the_buffers_pass_whole(
    conn: halcyx_remote.Halcyx, session: Session, caplog: pytest.LogCaptureFixture, size: int
) -> None:
    document = "{ q }" + "d" * size
    future = conn.query(document)
    request = await session.request()
    assert request.envelope["document"] == document
    head = b'{"type":"graphql_response","request_id":%d,"data":{"data":"' % request.id
    text = head + b"r" * size + b'"}}'
    # The same reply whole, split after one byte, and behind an empty first fragment.
    session.ws.transport.write(frame(TEXT, text))
    assert await future == '{"data":"%s","errors":null}' % ("r" * size)
    for pieces in ([text[:1], text[1:]], [b"", text]):
        future = conn.query("{ again }")
        again = await session.request()
        reply = text.replace(b":%d," % request.id, b":%d," % again.id)
        cut = len(pieces[0])
        session.ws.transport.write(frame(TEXT, reply[:cut], fin=False) + frame(CONTINUATION, reply[cut:]))
        assert await future == '{"data":"%s","errors":null}' % ("r" * size)
    assert not _warnings(caplog)


@pytest.mark.timeout(30)
@pytest.mark.parametrize(
    ("size", "fragments", "fits"),
    [
        pytest.param(LIMIT, 1, True, id="at-the-limit"),
        pytest.param(LIMIT + 1, 1, False, id="one-byte-over"),
        pytest.param(LIMIT + 1, 3, False, id="one-byte-over-in-three-fragments"),
    ],
)
async def test_inbound_message_size_limit(
    gateway: Gateway, conn: halcyx_remote.Halcyx, session: Session, caplog: pytest.LogCaptureFixture,
    size: int, fragments: int, fits: bool
) -> None:
    future = conn.query("{ big }")
    request = await session.request()
    head = '{"type":"graphql_response","request_id":%d,"data":{"data":"' % request.id
    tail = '"}}'
    filler = size - len(head) - len(tail)
    message = head + "x" * filler + tail
    step = -(-size // fragments)
    try:
        await session.send(message if fragments == 1 else [message[i : i + step] for i in range(0, size, step)])  # type: ignore[arg-type]
    except ConnectionClosed:
        assert not fits  # the module gave up on the message before it was all written
    del message
    if fits:
        text = await future
        assert len(text) == len('{"data":"","errors":null}') + filler and text.startswith('{"data":"xxx')
        del text
        later = conn.query("{ b }")
        await session.answer(2)
        assert await later == '{"data":2,"errors":null}'
        assert not _warnings(caplog)
    else:
        assert await _failure(future) == NO_RESPONSE
        assert await _failure(conn.query("{ b }")) == QUEUE_CLOSED
        assert _warnings(caplog) == [
            SHUTTING_DOWN + 'Decode("The WebSocket message exceeded the locally configured limit")'
        ]
        await _fresh_connection_works(gateway)


@pytest.mark.parametrize(
    ("arrays", "fits"),
    [
        pytest.param(126, True, id="128-levels-with-the-envelope"),
        pytest.param(127, False, id="129-levels"),
        pytest.param(1_000_000, False, id="a-million-levels"),
    ],
)
async def test_reply_nesting_limit(
    gateway: Gateway, conn: halcyx_remote.Halcyx, session: Session, caplog: pytest.LogCaptureFixture,
    arrays: int, fits: bool
) -> None:
    caplog.set_level(1, logger=CLIENT_LOGGER)  # the trace records render the whole reply
    future = conn.query("{ deep }")
    request = await session.request()
    head = '{"type":"graphql_response","request_id":%d,"data":{"data":' % request.id
    await session.send(head + "[" * arrays + "]" * arrays + "}}")
    if fits:
        assert await future == '{"data":' + "[" * arrays + "]" * arrays + ',"errors":null}'
        assert not _warnings(caplog)
    else:
        assert await _failure(future) == NO_RESPONSE
        column = len(head) + 127  # where the 129th level opens
        assert _warnings(caplog) == [
            SHUTTING_DOWN + f'Decode("message decode error, reason: recursion limit exceeded at line 1 column {column}")'
        ]
        await _fresh_connection_works(gateway)


PINGS = 2000


async def test_ping_flood_is_answered_and_changes_nothing(
    conn: halcyx_remote.Halcyx, session: Session, caplog: pytest.LogCaptureFixture
) -> None:
    future = conn.query("{ a }")
    request = await session.request()
    pongs = [await session.ws.ping(b"%d" % i) for i in range(PINGS)]
    await session.reply(request.id, {"data": "after the flood"})
    latencies = await asyncio.gather(*pongs)  # every ping got its pong
    assert len(latencies) == PINGS
    assert await future == '{"data":"after the flood","errors":null}'
    later = conn.query("{ b }")
    await session.answer(2)
    assert await later == '{"data":2,"errors":null}'
    assert not _warnings(caplog)


# ---------------------------------------------------------------------------------------------
# Gateways that answer the upgrade request with something else


def _accept_key(key: str) -> str:
    return base64.b64encode(hashlib.sha1((key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11").encode()).digest()).decode()


def _switching(key: str, *, upgrade: bool = True, accept: str | None = None) -> bytes:
    lines = ["HTTP/1.1 101 Switching Protocols", "Connection: Upgrade"]
    if upgrade:
        lines.append("Upgrade: websocket")
    lines.append(f"Sec-WebSocket-Accept: {accept or _accept_key(key)}")
    return ("\r\n".join(lines) + "\r\n\r\n").encode()


@pytest.mark.parametrize(
    ("answer", "text"),
    [
        pytest.param(lambda k: b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", "HTTP error: 200 OK", id="200"),
        pytest.param(lambda k: b"hello there\r\n\r\n", "bad version", id="not-http"),
        pytest.param(lambda k: bytes(range(256)) * 4, "bad version", id="binary-garbage"),
        pytest.param(lambda k: b"HTTP/1.0 101 Switching Protocols\r\n\r\n", "The WebSocket handshake was not HTTP/1.1", id="http-1.0"),
        pytest.param(
            lambda k: _switching(k, accept="AAAA"), "The WebSocket handshake Sec-WebSocket-Accept field is invalid",
            id="wrong-accept-key",
        ),
        pytest.param(
            lambda k: _switching(k, upgrade=False), "The WebSocket handshake Upgrade field is missing", id="no-upgrade-field"
        ),
        pytest.param(
            lambda k: b"HTTP/1.1 101 Switching Protocols\r\nX-A: " + b"a" * (1 << 20), "header limit exceeded",
            id="endless-header",
        ),
        pytest.param(
            lambda k: b"HTTP/1.1 404 Not Found\r\nContent-Length: 100000000\r\n\r\n" + b"x" * 1000, "body limit exceeded",
            id="huge-body",
        ),
    ],
)
async def test_upgrade_answered_wrongly_fails_connect(
    strict_loop: asyncio.AbstractEventLoop, answer: Callable[[str], bytes], text: str
) -> None:
    async def handle(reader: asyncio.StreamReader, writer: asyncio.StreamWriter) -> None:
        head = await reader.readuntil(b"\r\n\r\n")
        key = next(
            line.split(b":", 1)[1].strip().decode()
            for line in head.split(b"\r\n")
            if line.lower().startswith(b"sec-websocket-key:")
        )
        writer.write(answer(key))
        try:
            await writer.drain()
            await reader.read()  # until the module lets go
        except ConnectionError:
            pass
        writer.close()

    server = await asyncio.start_server(handle, "127.0.0.1", 0)
    try:
        port = server.sockets[0].getsockname()[1]
        assert await _failure(halcyx_remote.connect(f"ws://127.0.0.1:{port}/", TOKEN)) == "Communication error: " + text
    finally:
        server.close()
        await server.wait_closed()
