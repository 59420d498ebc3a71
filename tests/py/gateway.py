"""A scriptable gateway for the module's tests: a WebSocket server on 127.0.0.1 that records
what the client sends and answers only what, when and how each test tells it to."""

from __future__ import annotations

import asyncio
import dataclasses
import json
from collections.abc import Callable
from dataclasses import dataclass
from pathlib import Path
from typing import Any

from websockets.asyncio.server import Server, ServerConnection, serve
from websockets.datastructures import Headers
from websockets.exceptions import ConnectionClosed
from websockets.http11 import Request as UpgradeRequest
from websockets.http11 import Response as UpgradeResponse

TOKEN = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJ0ZXN0ZXIifQ.c2lnbmF0dXJlLXNlY3JldA"

# The four documents the client sends, byte for byte (odd indentation included): the golden
# copies in tests/documents, shared with the C++ tests.
_DOCUMENTS = Path(__file__).resolve().parent.parent / "documents"


def _document(name: str) -> str:
    return (_DOCUMENTS / f"{name}.graphql").read_bytes().decode()


BASIC_SYSTEM_INFO = _document("BasicSystemInfo")
MANUALLY_TRIGGER_SCRIPT = _document("ManuallyTriggerScript")
PLAY_SEQUENCE = _document("PlaySequence")
POST_MESSAGE = _document("PostMessage")

_ABSENT: Any = object()


def compact(value: Any) -> str:
    """JSON as the client writes it: compact, members sorted, only the required escapes."""
    return json.dumps(value, ensure_ascii=False, separators=(",", ":"), sort_keys=True)


def envelope(request_id: int, document: str, variables: Any, token: str = TOKEN) -> str:
    """The exact text of a request envelope; `variables` is a JSON value or its raw text."""
    raw = variables.text if isinstance(variables, Raw) else compact(variables)
    return (
        f'{{"type":"graphql","auth_token":{compact(token)},"request_id":{request_id},'
        f'"document":{compact(document)},"variable_values":{raw}}}'
    )


@dataclass(frozen=True)
class Raw:
    """JSON text to be used as it stands."""

    text: str


@dataclass(frozen=True)
class Request:
    """One text message the client sent."""

    text: str

    @property
    def envelope(self) -> dict[str, Any]:
        value: dict[str, Any] = json.loads(self.text)
        return value

    @property
    def id(self) -> int:
        return int(self.envelope["request_id"])


def reply_text(request_id: int, data: Any = _ABSENT, error: Any = _ABSENT) -> str:
    message: dict[str, Any] = {"type": "graphql_response", "request_id": request_id}
    if data is not _ABSENT:
        message["data"] = data
    if error is not _ABSENT:
        message["error"] = error
    return json.dumps(message)


class Session:
    """One client session as the gateway sees it. Requests wait for the test to take them with
    request(), unless `responder` is set: it then gets each request and returns the reply text,
    or None to leave the request unanswered."""

    def __init__(self, ws: ServerConnection, responder: Callable[[Request], str | None] | None) -> None:
        self.ws = ws
        self.requests: list[Request] = []
        # What happened, in order: ("request", id) when an envelope arrived, ("reply", id)
        # when one was sent.
        self.events: list[tuple[str, int]] = []
        self.ended = asyncio.Event()
        # Once ended: the code of the client's close frame (1005 for one without a code), or
        # 1006 when the connection ended without one.
        self.close_code: int | None = None
        self.responder = responder
        self._inbox: asyncio.Queue[Request | None] = asyncio.Queue()

    def header(self, name: str) -> str | None:
        """An upgrade-request header, its bytes read as UTF-8."""
        value = self.ws.request.headers.get(name) if self.ws.request else None
        if value is None:
            return None
        # websockets 16 and later hand over the bytes as Latin-1 text; 15 (the last for
        # Python 3.9) as ASCII with the other bytes escaped as surrogates.
        try:
            return value.encode("latin-1").decode()
        except UnicodeEncodeError:
            return value.encode("utf-8", "surrogateescape").decode()

    @property
    def headers(self) -> Headers:
        assert self.ws.request is not None
        return self.ws.request.headers

    async def request(self) -> Request:
        """The next envelope the client sends."""
        item = await self._inbox.get()
        if item is None:
            self._inbox.put_nowait(None)
            raise AssertionError("the session ended before the client sent another request")
        return item

    async def send(self, message: str | bytes) -> None:
        await self.ws.send(message)

    async def reply(self, request_id: int, data: Any = _ABSENT, error: Any = _ABSENT) -> None:
        """A reply envelope; `data` is the GraphQL response object, `error` the gateway's text."""
        self.events.append(("reply", request_id))
        await self.ws.send(reply_text(request_id, data, error))

    async def answer(self, data: Any = None, **body: Any) -> Request:
        """Takes the next request and answers it with a GraphQL response holding `data` and the
        other members given (errors=..., extensions=...)."""
        request = await self.request()
        await self.reply(request.id, {"data": data, **body})
        return request

    async def close(self, code: int | None = 1000, reason: str = "") -> None:
        """A closing handshake; code None sends a close frame without a body."""
        await self.ws.close(code, reason)  # type: ignore[arg-type]

    def drop(self) -> None:
        """Ends the TCP connection without a closing handshake."""
        self.ws.transport.abort()

    async def _serve(self) -> None:
        try:
            async for message in self.ws:
                if isinstance(message, bytes):
                    continue
                request = Request(message)
                self.requests.append(request)
                try:
                    self.events.append(("request", request.id))
                except (ValueError, KeyError, TypeError):
                    pass
                if self.responder is not None:
                    answer = self.responder(request)
                    if answer is not None:
                        await self.ws.send(answer)
                    continue
                self._inbox.put_nowait(request)
        except ConnectionClosed:
            pass
        finally:
            received = self.ws.protocol.close_rcvd
            self.close_code = 1006 if received is None else received.code
            self._inbox.put_nowait(None)
            self.ended.set()

    async def closed_with(self) -> int | None:
        """Waits for the session's end; the close code the client sent (see close_code)."""
        await self.ended.wait()
        return self.close_code


class Gateway:
    """The server. `reject_with` refuses upgrades with that HTTP status (and `reject_reason` as
    its reason phrase, if set); `upgrade_gate`, when
    set, holds every upgrade until the event is set; `responder` becomes the responder of every
    session that opens."""

    def __init__(self) -> None:
        self.url = ""
        self.sessions: list[Session] = []
        self.upgrades: list[Headers] = []
        self.reject_with: int | None = None
        self.reject_reason: str | None = None  # a reason phrase of the test's own for the refusal
        self.upgrade_gate: asyncio.Event | None = None
        self.responder: Callable[[Request], str | None] | None = None
        self._new: asyncio.Queue[Session] = asyncio.Queue()
        self._server: Server | None = None

    async def __aenter__(self) -> Gateway:
        self._server = await serve(
            self._handle,
            "127.0.0.1",
            0,
            process_request=self._upgrade,
            compression=None,
            ping_interval=None,
            close_timeout=2,
            max_size=None,
        )
        port = self._server.sockets[0].getsockname()[1]
        self.url = f"ws://127.0.0.1:{port}/gateway"
        return self

    async def __aexit__(self, *exc: object) -> None:
        assert self._server is not None
        self._server.close()
        await self._server.wait_closed()

    async def session(self) -> Session:
        """The next session that opens."""
        return await self._new.get()

    async def _upgrade(self, ws: ServerConnection, request: UpgradeRequest) -> UpgradeResponse | None:
        self.upgrades.append(request.headers)
        if self.upgrade_gate is not None:
            await self.upgrade_gate.wait()
        if self.reject_with is not None:
            response = ws.respond(self.reject_with, "refused\n")
            if self.reject_reason is not None:
                # The status line goes out as ISO-8859-1: the reason's UTF-8 bytes, as they are.
                response = dataclasses.replace(response, reason_phrase=self.reject_reason.encode().decode("latin-1"))
            return response
        return None

    async def _handle(self, ws: ServerConnection) -> None:
        session = Session(ws, self.responder)
        self.sessions.append(session)
        self._new.put_nowait(session)
        await session._serve()
