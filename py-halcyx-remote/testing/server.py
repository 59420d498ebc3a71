"""The gateway itself: a WebSocket server (on 127.0.0.1 unless told otherwise) that
authenticates each session on its upgrade request and answers every GraphQL envelope with
one reply envelope, each in a task of its own, as the fault switches allow.

Wire format, one JSON envelope per text message:
  in:  {"type":"graphql","auth_token":T,"request_id":N,"document":D,"variable_values":V}
  out: {"type":"graphql_response","request_id":N,"data":RESPONSE|null,"error":TEXT|null}
"""

from __future__ import annotations

import asyncio
import dataclasses
import hmac
import http
import itertools
import json
import logging
import weakref
from typing import Any, NoReturn, Optional

import jwt
from websockets.asyncio.server import Server, ServerConnection, serve
from websockets.exceptions import ConnectionClosed
from websockets.frames import CloseCode, Frame, Opcode
from websockets.http11 import Request, Response

from . import auth, schema
from .faults import Failure, Faults, Target, check_seconds
from .world import PlayingSequence, World

HOST = "127.0.0.1"
DEFAULT_PORT = 8765
METADATA_HEADER = "x-halcyx-session-metadata"
MAX_REQUEST_ID = 2**64 - 1

UNAUTHORIZED = http.HTTPStatus.UNAUTHORIZED
BAD_REQUEST = http.HTTPStatus.BAD_REQUEST

log = logging.getLogger("halcyx_sim")
# websockets traces headers and frames on this logger at debug level; the filter keeps
# the token out of that trace.
_protocol_log = logging.getLogger("halcyx_sim.websockets")
_protocol_log.addFilter(auth.ProtocolTraceFilter())


class _Refused(Exception):
    """An upgrade request to answer with an HTTP error instead of a session."""

    def __init__(self, status: http.HTTPStatus, reason: str) -> None:
        super().__init__(reason)
        self.status = status
        self.reason = reason


class MalformedEnvelope(Exception):
    """An envelope the gateway cannot act on; `request_id` is set when it could be read."""

    def __init__(self, reason: str, request_id: int | None = None) -> None:
        super().__init__(reason)
        self.reason = reason
        self.request_id = request_id


@dataclasses.dataclass(frozen=True)
class Envelope:
    request_id: int
    auth_token: Any = dataclasses.field(repr=False)
    document: str
    variable_values: Any


@dataclasses.dataclass(frozen=True)
class SessionRecord:
    """One session as the gateway saw it."""

    number: int
    # The token's subject.
    subject: str
    # The description the client gave (None when it gave none).
    description: Optional[str]
    # "127.0.0.1:PORT" of the client.
    peer: str
    replies: int
    # Requests received and not answered yet (delayed, say); dropped replies count as sent.
    waiting: int
    # How it ended, e.g. "closed by the client (normal closure, code 1000)"; None while open.
    ended: Optional[str]
    # The close code that ended it (1006 when the connection was lost without a close frame);
    # None while open.
    close_code: Optional[int]


@dataclasses.dataclass(frozen=True)
class State:
    """A snapshot of the simulated system and of the gateway's sessions."""

    # Status ("LOADED", "RUNNING" or "ERROR") by script path.
    scripts: dict[str, str]
    # Sequences played, oldest first.
    sequences: list[PlayingSequence]
    # The messages posted on each channel (JSON values, None for null), oldest first.
    messages: dict[str, list[Any]]
    # Sessions in the order they opened, open ones and those that ended since the last reset.
    sessions: list[SessionRecord]


@dataclasses.dataclass
class Session:
    number: int
    subject: str
    description: Optional[str]
    peer: str
    token: str = dataclasses.field(repr=False)
    connection: Optional[ServerConnection] = None
    replies: int = 0
    waiting: int = 0
    ended: Optional[str] = None
    close_code: Optional[int] = None

    def record(self) -> SessionRecord:
        return SessionRecord(
            self.number, self.subject, self.description, self.peer, self.replies,
            self.waiting, self.ended, self.close_code,
        )


def _reject_constant(name: str) -> NoReturn:
    raise ValueError(f"{name} is not JSON")


def decode_envelope(text: str) -> Envelope:
    try:
        # NaN and Infinity are not JSON: accepting them would echo invalid JSON later.
        value = json.loads(text, parse_constant=_reject_constant)
    except (ValueError, RecursionError):
        raise MalformedEnvelope("not valid JSON") from None
    if not isinstance(value, dict):
        raise MalformedEnvelope("not a JSON object")
    request_id = value.get("request_id")
    # bool is an int in Python, but true is no request id.
    if type(request_id) is not int or not 0 <= request_id <= MAX_REQUEST_ID:
        raise MalformedEnvelope("request_id must be an unsigned 64-bit integer")
    if value.get("type") != "graphql":
        raise MalformedEnvelope('type must be "graphql"', request_id)
    document = value.get("document")
    if not isinstance(document, str):
        raise MalformedEnvelope("document must be a string", request_id)
    return Envelope(request_id, value.get("auth_token"), document, value.get("variable_values"))


def encode_reply(request_id: int, data: Any = None, error: str | None = None) -> str:
    reply = {"type": "graphql_response", "request_id": request_id, "data": data, "error": error}
    return json.dumps(reply, separators=(",", ":"), ensure_ascii=False, allow_nan=False)


def parse_metadata(value: str) -> str | None:
    """The session description from the metadata header; ValueError when malformed."""
    try:
        metadata = json.loads(value)
    except ValueError:
        raise ValueError(f"{METADATA_HEADER} is not valid JSON") from None
    if not isinstance(metadata, dict) or metadata.get("session_type") != "graphql":
        raise ValueError(f'{METADATA_HEADER} must be an object with "session_type":"graphql"')
    description = metadata.get("description")
    if description is not None and not isinstance(description, str):
        raise ValueError(f"{METADATA_HEADER}: description must be a string")
    return description


def describe_ending(connection: ServerConnection) -> str:
    """How a session ended, as the gateway saw it: who sent the first close frame and its
    code, or that the connection was lost without one."""
    return _ending(connection)[0]


def _ending(connection: ServerConnection) -> tuple[str, int]:
    protocol = connection.protocol
    received, sent = protocol.close_rcvd, protocol.close_sent
    if received is not None and (sent is None or protocol.close_rcvd_then_sent):
        code = received.code
        kind = "normal closure" if code == CloseCode.NORMAL_CLOSURE else "closure"
        return f"closed by the client ({kind}, code {code})", code
    if sent is not None:
        return f"closed by the gateway (code {sent.code})", sent.code
    return "connection lost without a close frame (code 1006)", CloseCode.ABNORMAL_CLOSURE


def _single_header(request: Request, name: str) -> str | None:
    values = request.headers.get_all(name)
    return values[0] if len(values) == 1 else None


def _peer(connection: ServerConnection) -> str:
    address = connection.remote_address
    return f"{address[0]}:{address[1]}" if isinstance(address, tuple) else str(address)


class Simulator:
    """A simulated gateway in front of a simulated remote system.

    Use it as an async context manager; the server listens once it is entered:

        async with Simulator() as sim:
            halcyx = await halcyx_remote.connect(sim.url, sim.token())
            ...
            assert sim.state().scripts["/scripts/lights.js"] == "RUNNING"

    `port=0` (the default) picks a free port; `sim.port` tells which. Every session shares
    `world`. The fault switches (`delay`, `fail`, `drop_replies`, `refuse_tokens`,
    `answer_pings`, `freeze`) stay on until set back or `clear_faults()`; `close_sessions`
    and `cut_sessions` act on the sessions open at the time. Everything here runs on the
    loop the simulator was entered on; `SimulatorThread` serves blocking tests.

    Requests of one session are answered concurrently, as they arrive; `max_in_flight` caps how
    many of a session's requests are answered at once (the rest wait their turn, as on gateways
    with such a cap), None for no cap.
    """

    def __init__(
        self,
        *,
        host: str = HOST,
        port: int = 0,
        secret: str = auth.DEFAULT_SECRET,
        world: World | None = None,
        max_in_flight: int | None = None,
    ) -> None:
        auth.check_secret(secret)
        if max_in_flight is not None and max_in_flight < 1:
            raise ValueError("max_in_flight must be at least 1 or None")
        self.max_in_flight = max_in_flight
        self._secret = secret
        self._host = host
        self._requested_port = port
        self.world = world if world is not None else World()
        self.faults = Faults()
        self._server: Server | None = None
        self._session_numbers = itertools.count(1)
        # Sessions authenticated by process_request, waiting for their handler.
        self._accepted: weakref.WeakKeyDictionary[ServerConnection, Session] = (
            weakref.WeakKeyDictionary()
        )
        self._sessions: list[Session] = []
        # Made on the loop that serves (Python 3.9 binds an Event to a loop when made).
        self._thawed: asyncio.Event | None = None

    async def __aenter__(self) -> Simulator:
        await self.start()
        return self

    async def __aexit__(self, *exc_info: object) -> None:
        await self.close()

    async def start(self) -> None:
        self._thawed = asyncio.Event()
        if not self.faults.frozen:
            self._thawed.set()
        self._server = await serve(
            self._serve_session,
            self._host,
            self._requested_port,
            process_request=self._authenticate,
            logger=_protocol_log,
        )

    async def close(self) -> None:
        """Stop listening and close every session (close code 1001, going away)."""
        if self._server is not None:
            self.thaw()
            self._server.close()
            await self._server.wait_closed()
            self._server = None

    @property
    def host(self) -> str:
        return self._host

    @property
    def port(self) -> int:
        if self._server is None:
            raise RuntimeError("the simulator is not running")
        port: int = self._server.sockets[0].getsockname()[1]
        return port

    @property
    def url(self) -> str:
        host = f"[{self._host}]" if ":" in self._host else self._host
        return f"ws://{host}:{self.port}/"

    def token(self, subject: str = auth.DEFAULT_SUBJECT, ttl: float | None = 3600) -> str:
        """A token this simulator accepts, for `subject`, valid `ttl` seconds."""
        return auth.make_token(self._secret, subject, ttl)

    # State

    def state(self) -> State:
        """What the system holds now and the sessions seen since the last reset."""
        return State(
            scripts={s.path: s.status.value for s in self.world.scripts},
            sequences=self.world.sequences,
            messages={c: [m.message for m in self.world.messages(c)] for c in self.world.channels},
            sessions=[s.record() for s in self._sessions],
        )

    def reset(self) -> None:
        """The world back to how it was made, every fault switch off, ended sessions
        forgotten; open sessions stay open."""
        self.world.reset()
        self.clear_faults()
        self._sessions = [s for s in self._sessions if s.ended is None]

    # Fault switches

    def clear_faults(self) -> None:
        """Every switch off: no delays or failures, replies and pings answered, tokens
        checked as usual, and a frozen gateway thawed."""
        self.faults.delays.clear()
        self.faults.failures.clear()
        self.faults.drop_replies = 0
        self.faults.refuse_tokens = None
        self.faults.answer_pings = True
        self.thaw()

    def delay(self, seconds: float, *, operation: str | None = None, path: str | None = None) -> None:
        """Answer the requests of `operation`, or those that select `path` (every request
        when neither is given), `seconds` later; 0 turns this delay off. Other requests of
        the same session are answered meanwhile."""
        target = Target(operation, path)
        seconds = check_seconds(seconds)
        if seconds:
            self.faults.delays[target] = seconds
        else:
            self.faults.delays.pop(target, None)

    def fail(
        self,
        message: str | None,
        *,
        operation: str | None = None,
        path: str | None = None,
        code: str = "INTERNAL_SERVER_ERROR",
    ) -> None:
        """Answer with a GraphQL error carrying `message` and `extensions.code`: the field at
        `path` (null in the data, as a failing resolver makes it), or the whole request of
        `operation` (no data at all; every request when neither is given). None turns it off."""
        target = Target(operation, path)
        if message is None:
            self.faults.failures.pop(target, None)
        else:
            self.faults.failures[target] = Failure(message, code)

    def drop_replies(self, count: int) -> None:
        """Run the next `count` requests but never send their replies (0: send them all)."""
        if isinstance(count, bool) or not isinstance(count, int) or count < 0:
            raise ValueError(f"count must be a number of replies, not {count!r}")
        self.faults.drop_replies = count

    def refuse_tokens(self, reason: str | None) -> None:
        """Refuse every new session's token with 401 Unauthorized and `reason` as the
        response's text (None: check tokens as usual). Open sessions are kept."""
        self.faults.refuse_tokens = reason

    def answer_pings(self, answer: bool) -> None:
        """Answer pings with pongs (the default), or leave them unanswered."""
        self.faults.answer_pings = bool(answer)

    def freeze(self) -> None:
        """Stop reading from every session, keeping TCP open: requests, pings and close
        frames go unanswered, as from a gateway whose process hangs. New connections wait
        in their opening handshake. `thaw()` reads on."""
        self.faults.frozen = True
        if self._thawed is not None:
            self._thawed.clear()
        for session in self._open():
            assert session.connection is not None
            session.connection.transport.pause_reading()

    def thaw(self) -> None:
        if not self.faults.frozen:
            return
        self.faults.frozen = False
        if self._thawed is not None:
            self._thawed.set()
        for session in self._open():
            assert session.connection is not None
            session.connection.transport.resume_reading()

    async def close_sessions(self, code: int = CloseCode.GOING_AWAY, reason: str = "") -> None:
        """Close every open session with a close frame carrying `code` and `reason`, and wait
        until they have ended."""
        connections = [s.connection for s in self._open() if s.connection is not None]
        await asyncio.gather(*(c.close(code, reason) for c in connections))

    def cut_sessions(self) -> None:
        """Drop every open session's TCP connection at once, without a close frame."""
        for session in self._open():
            assert session.connection is not None
            session.connection.transport.abort()

    def _open(self) -> list[Session]:
        return [s for s in self._sessions if s.ended is None and s.connection is not None]

    # Serving

    async def _authenticate(self, connection: ServerConnection, request: Request) -> Response | None:
        """process_request hook: accept the upgrade only for a valid token and metadata."""
        # A frozen gateway reads nothing, so its handshakes wait too.
        if self._thawed is not None:
            await self._thawed.wait()
        try:
            session = self._read_session(connection, request)
        except _Refused as refused:
            log.info(
                "refused session from %s: %d %s", _peer(connection), refused.status, refused.reason
            )
            return connection.respond(refused.status, refused.reason + "\n")
        self._accepted[connection] = session
        return None

    def _read_session(self, connection: ServerConnection, request: Request) -> Session:
        token = _single_header(request, auth.TOKEN_HEADER)
        if token is None:
            raise _Refused(UNAUTHORIZED, f"exactly one {auth.TOKEN_HEADER} header required")
        if self.faults.refuse_tokens is not None:
            raise _Refused(UNAUTHORIZED, self.faults.refuse_tokens)
        try:
            subject = auth.verify_token(token, self._secret)
        except jwt.InvalidTokenError as error:
            raise _Refused(UNAUTHORIZED, f"invalid token: {error}") from None
        metadata = _single_header(request, METADATA_HEADER)
        if metadata is None:
            raise _Refused(BAD_REQUEST, f"exactly one {METADATA_HEADER} header required")
        try:
            # Header values arrive as Latin-1 text; the client sends the JSON as UTF-8.
            metadata = metadata.encode("latin-1").decode("utf-8")
        except UnicodeError:
            raise _Refused(BAD_REQUEST, f"{METADATA_HEADER} is not valid UTF-8") from None
        try:
            description = parse_metadata(metadata)
        except ValueError as error:
            raise _Refused(BAD_REQUEST, str(error)) from None
        return Session(next(self._session_numbers), subject, description, _peer(connection), token)

    def _mute_pongs_when_asked(self, connection: ServerConnection) -> None:
        # websockets answers a ping inside its frame parser, with no setting to stop it; the
        # pong is held back at the one place every outgoing frame passes.
        protocol = connection.protocol
        send_frame = protocol.send_frame

        def send_unless_muted(frame: Frame) -> None:
            if frame.opcode is Opcode.PONG and not self.faults.answer_pings:
                log.debug("pong not sent: pings go unanswered")
                return
            send_frame(frame)

        protocol.send_frame = send_unless_muted  # type: ignore[method-assign]

    async def _serve_session(self, connection: ServerConnection) -> None:
        session = self._accepted.pop(connection)
        session.connection = connection
        self._sessions.append(session)
        self._mute_pongs_when_asked(connection)
        log.info(
            "session %d opened by subject %r from %s, description %r",
            session.number, session.subject, session.peer, session.description,
        )
        # Each request is answered by a task of its own, so that a delayed one holds up no
        # other request of the session.
        requests: set[asyncio.Task[None]] = set()
        cap = asyncio.Semaphore(self.max_in_flight) if self.max_in_flight else None
        try:
            async for message in connection:
                if isinstance(message, bytes):
                    log.warning("session %d: binary message, closing", session.number)
                    await connection.close(
                        CloseCode.UNSUPPORTED_DATA, "binary messages are not supported"
                    )
                    return
                try:
                    envelope = decode_envelope(message)
                except MalformedEnvelope as error:
                    if error.request_id is None:
                        # Without a request id there is nobody to reply to.
                        log.warning("session %d: %s, closing", session.number, error.reason)
                        await connection.close(
                            CloseCode.POLICY_VIOLATION, f"malformed envelope: {error.reason}"
                        )
                        return
                    reply = self._gateway_error(
                        session, error.request_id, f"malformed envelope: {error.reason}"
                    )
                    await self._send(session, connection, reply)
                    continue
                session.waiting += 1
                task = asyncio.ensure_future(self._answer(session, connection, envelope, cap))
                requests.add(task)
                task.add_done_callback(requests.discard)
        except ConnectionClosed:
            pass
        finally:
            for task in requests:
                task.cancel()
            session.ended, session.close_code = _ending(connection)
            log.info(
                "session %d ended after %d replies: %s",
                session.number, session.replies, session.ended,
            )

    async def _answer(
        self, session: Session, connection: ServerConnection, envelope: Envelope,
        cap: asyncio.Semaphore | None,
    ) -> None:
        try:
            if cap is None:
                await self._answer_request(session, connection, envelope)
            else:
                async with cap:
                    await self._answer_request(session, connection, envelope)
        finally:
            session.waiting -= 1

    async def _send(self, session: Session, connection: ServerConnection, reply: str) -> None:
        if self.faults.drop_replies > 0:
            self.faults.drop_replies -= 1
            log.info("session %d: reply dropped", session.number)
            return
        try:
            await connection.send(reply)
        except ConnectionClosed:
            return
        session.replies += 1

    async def _answer_request(
        self, session: Session, connection: ServerConnection, envelope: Envelope
    ) -> None:
        token = envelope.auth_token
        if not isinstance(token, str) or not hmac.compare_digest(
            token.encode(), session.token.encode()
        ):
            reply = self._gateway_error(
                session, envelope.request_id,
                "authentication failed: token does not match the session",
            )
            await self._send(session, connection, reply)
            return
        if log.isEnabledFor(logging.DEBUG):
            # The document and variables are the useful part of a trace, and hold no token.
            log.debug(
                "session %d request %d: document %r, variable_values %s",
                session.number, envelope.request_id, envelope.document,
                json.dumps(envelope.variable_values, ensure_ascii=False),
            )
        prepared = schema.prepare(envelope.document)
        delay = self.faults.delay_for(prepared.operation_name, prepared.paths)
        if delay:
            log.info("session %d request %d: delayed %g s", session.number, envelope.request_id, delay)
            await asyncio.sleep(delay)
        outcome = schema.execute(prepared, self.world, envelope.variable_values, self.faults)
        errors = outcome.response.get("errors")
        log.info(
            "session %d request %d %s: %s",
            session.number, envelope.request_id, outcome.operation or "(no single operation)",
            f"{len(errors)} GraphQL error(s)" if errors else "ok",
        )
        await self._send(session, connection, encode_reply(envelope.request_id, data=outcome.response))

    def _gateway_error(self, session: Session, request_id: int, error: str) -> str:
        log.info("session %d request %d: gateway error: %s", session.number, request_id, error)
        return encode_reply(request_id, error=error)
