"""Pure-Python reference clients of the gateway, for the benchmark.

Two implementations of the same small client, one over the ``websockets`` library and one over
``picows``. They do what the module does, the way a careful Python developer would write it:
the same upgrade headers and request envelopes, request ids from 0, a dict of futures for the
replies, one request in flight per connection (an ``asyncio.Lock``), and the same results:
``query_system_info()`` returns a plain object with ``serial``, ``version`` and ``name``, and
``query()`` returns compact JSON text ``{"data":...,"errors":...}`` with members sorted by name,
and ``query_data()`` the reply's data as Python objects (GraphQL errors raise). Replies are read
with ``json.loads``, or with ``orjson.loads`` for a session made with ``loads=orjson.loads``.

    session = await WebsocketsSession.connect("ws://127.0.0.1:PORT/", token)
    info = await session.query_system_info()
    text = await session.query("query { ... }")
    await session.close()

``connect(..., pipelined=True)`` makes a session that puts every request on the wire at once,
with no lock: replies are matched to their futures by request id by the one reader, as a
client written for many callers on one connection would do it.

``WebsocketsSyncSession`` is the blocking counterpart (websockets' synchronous client, a
``threading.Lock`` for one request in flight), with the same envelopes and results.
"""

from __future__ import annotations

import asyncio
import json
import threading
from typing import Any, Callable, Optional

import orjson
import websockets.asyncio.client
import websockets.sync.client
from picows import WSCloseCode, WSListener, WSMsgType, WSTransport, ws_connect

SYSTEM_INFO_DOCUMENT = (
    "query BasicSystemInfo {\n    system {\n        serial\n        version\n        name\n    }\n}\n"
)
SESSION_METADATA = '{"session_type":"graphql"}'
MAX_MESSAGE_SIZE = 64 * 1024 * 1024  # the module's inbound limit

_dumps_sorted = json.JSONEncoder(separators=(",", ":"), sort_keys=True, ensure_ascii=False).encode
_dumps = json.JSONEncoder(separators=(",", ":"), ensure_ascii=False).encode


class HalcyxError(Exception):
    """A failed request: the gateway's error text, GraphQL errors, or a session that ended."""


class SystemInfo:
    __slots__ = ("serial", "version", "name")

    def __init__(self, serial: str, version: str, name: Optional[str]) -> None:
        self.serial = serial
        self.version = version
        self.name = name

    def __repr__(self) -> str:
        return f"SystemInfo(serial={self.serial!r}, version={self.version!r}, name={self.name!r})"


def headers(token: str) -> dict[str, str]:
    return {"x-halcyx-token": token, "x-halcyx-session-metadata": SESSION_METADATA}



# What both clients, asyncio and blocking, make of a reply body.
def _system_info(body: dict[str, Any]) -> SystemInfo:
    errors = body.get("errors")
    if errors:
        raise HalcyxError(f"GraphQL errors: {errors}")
    data = body.get("data")
    if data is None:
        raise HalcyxError("GraphQL response contained no data")
    system = data["system"]
    return SystemInfo(system["serial"], system["version"], system.get("name"))


def _variables_text(variables_json: Optional[str]) -> str:
    return "null" if variables_json is None else _dumps_sorted(json.loads(variables_json))


def _query_text(body: dict[str, Any]) -> str:
    return _dumps_sorted({"data": body.get("data"), "errors": body.get("errors")})


def _query_data(body: dict[str, Any]) -> Any:
    errors = body.get("errors")
    if errors:
        raise HalcyxError(f"GraphQL errors: {errors}")
    data = body.get("data")
    if data is None:
        raise HalcyxError("GraphQL response contained no data")
    return data


# The readers a session may use for replies.
READERS: dict[str, Callable[[str | bytes], Any]] = {"json": json.loads, "orjson": orjson.loads}


def _envelope(head: str, request_id: int, document: str, variables_text: str) -> str:
    """A request envelope, `head` holding everything up to the request id."""
    return f'{head}{request_id},"document":{_dumps(document)},"variable_values":{variables_text}}}'


class _Session:
    """What both transports share: envelopes, request ids, reply routing and results."""

    def __init__(self, token: str, loads: Callable[[str | bytes], Any] = json.loads, pipelined: bool = False) -> None:
        self._loads = loads
        self._envelope_head = '{"type":"graphql","auth_token":' + _dumps(token) + ',"request_id":'
        self._next_id = 0
        self._pending: dict[int, asyncio.Future[Any]] = {}
        self._lock = asyncio.Lock()
        self._ended: Optional[str] = None
        if pipelined:
            # Chosen once here: no lock to take on the way.
            self._request = self._request_pipelined  # type: ignore[method-assign]

    # Transport side -----------------------------------------------------------------------

    def _send_text(self, text: str) -> Any:
        raise NotImplementedError

    def _on_reply(self, payload: str | bytes) -> None:
        try:
            message = self._loads(payload)
            if message["type"] != "graphql_response":
                raise ValueError(f"unknown variant {message['type']!r}")
            request_id = message["request_id"]
        except (ValueError, KeyError, TypeError) as e:
            self._end(f"message decode error, reason: {e}")
            return
        future = self._pending.pop(request_id, None)
        if future is None:
            if not isinstance(request_id, int) or not 0 <= request_id < self._next_id:
                self._end("message decode error, reason: Received message for unknown request")
            return  # a late reply to a request whose caller gave up
        if future.done():
            return
        error = message.get("error")
        if error is not None:
            future.set_exception(HalcyxError(error))
        else:
            future.set_result(message.get("data"))

    def _end(self, reason: str) -> None:
        if self._ended is None:
            self._ended = reason
        pending, self._pending = self._pending, {}
        for future in pending.values():
            if not future.done():
                future.set_exception(HalcyxError("unknown: no response"))

    # Requests ------------------------------------------------------------------------------

    async def _request(self, document: str, variables_text: str) -> Any:
        async with self._lock:
            return await self._request_pipelined(document, variables_text)

    async def _request_pipelined(self, document: str, variables_text: str) -> Any:
        """`_request` without the lock: any number of requests on the wire, each waiting for its own reply."""
        if self._ended is not None:
            raise HalcyxError("message sending error, reason: send failed because receiver is gone")
        request_id = self._next_id
        self._next_id += 1
        future = asyncio.get_running_loop().create_future()
        self._pending[request_id] = future
        try:
            sent = self._send_text(_envelope(self._envelope_head, request_id, document, variables_text))
            if sent is not None:
                await sent
            body = await future
        finally:
            self._pending.pop(request_id, None)
        if body is None:
            raise HalcyxError("unknown: no response")
        return body

    async def query_system_info(self) -> SystemInfo:
        return _system_info(await self._request(SYSTEM_INFO_DOCUMENT, "{}"))

    async def query(self, document: str, variables_json: Optional[str] = None) -> str:
        return _query_text(await self._request(document, _variables_text(variables_json)))

    async def query_data(self, document: str, variables: Optional[dict[str, Any]] = None) -> Any:
        text = "null" if variables is None else _dumps_sorted(variables)
        return _query_data(await self._request(document, text))


class WebsocketsSession(_Session):
    """The reference client over the websockets library (its asyncio implementation)."""

    def __init__(self, token: str, loads: Callable[[str | bytes], Any] = json.loads, pipelined: bool = False) -> None:
        super().__init__(token, loads, pipelined)
        self._ws: Any = None
        self._reader: Optional[asyncio.Task[None]] = None

    @classmethod
    async def connect(cls, url: str, token: str, loads: Callable[[str | bytes], Any] = json.loads,
                      pipelined: bool = False) -> "WebsocketsSession":
        session = cls(token, loads, pipelined)
        session._ws = await websockets.asyncio.client.connect(
            url, additional_headers=headers(token), max_size=MAX_MESSAGE_SIZE
        )
        session._reader = asyncio.create_task(session._read())
        return session

    async def _read(self) -> None:
        reason = "connection closed"
        try:
            async for message in self._ws:
                if isinstance(message, bytes):
                    reason = "binary messages not yet supported"
                    break
                self._on_reply(message)
        except websockets.exceptions.ConnectionClosed as e:
            reason = f"got close frame, reason: {e.reason}"
        finally:
            self._end(reason)

    def _send_text(self, text: str) -> Any:
        return self._ws.send(text)

    async def close(self) -> None:
        await self._ws.close()
        if self._reader is not None:
            await self._reader


class _PicowsListener(WSListener):  # type: ignore[misc]
    def __init__(self, session: "PicowsSession") -> None:
        self._session = session
        self._parts: Optional[list[bytes]] = None

    def on_ws_frame(self, transport: WSTransport, frame: Any) -> None:
        kind = frame.msg_type
        if kind == WSMsgType.TEXT:
            if frame.fin:
                self._session._on_reply(frame.get_payload_as_bytes())
            else:
                self._parts = [frame.get_payload_as_bytes()]
        elif kind == WSMsgType.CONTINUATION and self._parts is not None:
            self._parts.append(frame.get_payload_as_bytes())
            if frame.fin:
                payload, self._parts = b"".join(self._parts), None
                self._session._on_reply(payload)
        elif kind == WSMsgType.CLOSE:
            self._session._end(f"got close frame, reason: {frame.get_close_reason()}")
            transport.send_close(frame.get_close_code(), frame.get_close_message())
            transport.disconnect()
        elif kind == WSMsgType.BINARY:
            self._session._end("binary messages not yet supported")
            transport.disconnect()

    def on_ws_disconnected(self, transport: WSTransport) -> None:
        self._session._end("connection closed")


class PicowsSession(_Session):
    """The reference client over picows, the fastest asyncio WebSocket client."""

    def __init__(self, token: str, loads: Callable[[str | bytes], Any] = json.loads, pipelined: bool = False) -> None:
        super().__init__(token, loads, pipelined)
        self._transport: Any = None

    @classmethod
    async def connect(cls, url: str, token: str, loads: Callable[[str | bytes], Any] = json.loads,
                      pipelined: bool = False) -> "PicowsSession":
        session = cls(token, loads, pipelined)
        session._transport, _ = await ws_connect(
            lambda: _PicowsListener(session), url, extra_headers=headers(token), max_frame_size=MAX_MESSAGE_SIZE
        )
        return session

    def _send_text(self, text: str) -> None:
        self._transport.send(WSMsgType.TEXT, text.encode())
        return None

    async def close(self) -> None:
        self._transport.send_close(WSCloseCode.OK)
        self._transport.disconnect()
        await self._transport.wait_disconnected()


class WebsocketsSyncSession:
    """The blocking reference client over websockets' synchronous client: the same envelopes,
    request ids and results; replies are read in the calling thread until its own arrives."""

    def __init__(self, token: str) -> None:
        self._envelope_head = '{"type":"graphql","auth_token":' + _dumps(token) + ',"request_id":'
        self._next_id = 0
        self._lock = threading.Lock()
        self._ws: Any = None

    @classmethod
    def connect(cls, url: str, token: str) -> "WebsocketsSyncSession":
        session = cls(token)
        session._ws = websockets.sync.client.connect(
            url, additional_headers=headers(token), max_size=MAX_MESSAGE_SIZE
        )
        return session

    def _request(self, document: str, variables_text: str) -> Any:
        with self._lock:
            request_id = self._next_id
            self._next_id += 1
            self._ws.send(_envelope(self._envelope_head, request_id, document, variables_text))
            while True:
                try:
                    message = json.loads(self._ws.recv())
                except websockets.exceptions.ConnectionClosed:
                    raise HalcyxError("unknown: no response") from None
                if message.get("type") != "graphql_response":
                    raise HalcyxError(f"message decode error, reason: unknown variant {message.get('type')!r}")
                if message.get("request_id") != request_id:
                    continue  # a late reply to a request whose caller gave up
                error = message.get("error")
                if error is not None:
                    raise HalcyxError(error)
                body = message.get("data")
                if body is None:
                    raise HalcyxError("unknown: no response")
                return body

    def query_system_info(self) -> SystemInfo:
        return _system_info(self._request(SYSTEM_INFO_DOCUMENT, "{}"))

    def query(self, document: str, variables_json: Optional[str] = None) -> str:
        return _query_text(self._request(document, _variables_text(variables_json)))

    def close(self) -> None:
        self._ws.close()
