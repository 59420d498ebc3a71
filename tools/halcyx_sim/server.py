"""The gateway itself: a WebSocket server on 127.0.0.1 that authenticates each session
on its upgrade request and answers every GraphQL envelope with one reply envelope.

Wire format, one JSON envelope per text message:
  in:  {"type":"graphql","auth_token":T,"request_id":N,"document":D,"variable_values":V}
  out: {"type":"graphql_response","request_id":N,"data":RESPONSE|null,"error":TEXT|null}
"""

from __future__ import annotations

import dataclasses
import hmac
import http
import itertools
import json
import logging
import weakref
from typing import Any, NoReturn

import jwt
from websockets.asyncio.server import Server, ServerConnection, serve
from websockets.exceptions import ConnectionClosed
from websockets.frames import CloseCode
from websockets.http11 import Request, Response

from . import auth, schema
from .world import World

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
class Session:
    number: int
    subject: str
    description: str | None
    peer: str
    token: str = dataclasses.field(repr=False)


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


def _single_header(request: Request, name: str) -> str | None:
    values = request.headers.get_all(name)
    return values[0] if len(values) == 1 else None


def _peer(connection: ServerConnection) -> str:
    address = connection.remote_address
    return f"{address[0]}:{address[1]}" if isinstance(address, tuple) else str(address)


class Simulator:
    """A simulated gateway in front of a simulated remote system.

    Use it as an async context manager; the server listens once it is entered:

        async with Simulator(secret=SECRET, port=0) as sim:
            token = sim.make_token("alice")
            ... connect to sim.url with the token ...

    `port=0` picks a free port; `sim.port` tells which. Every session shares `world`.
    """

    def __init__(
        self,
        *,
        secret: str = auth.DEFAULT_SECRET,
        port: int = DEFAULT_PORT,
        world: World | None = None,
    ) -> None:
        auth.check_secret(secret)
        self._secret = secret
        self._requested_port = port
        self.world = world if world is not None else World()
        self._server: Server | None = None
        self._session_numbers = itertools.count(1)
        # Sessions authenticated by process_request, waiting for their handler.
        self._accepted: weakref.WeakKeyDictionary[ServerConnection, Session] = (
            weakref.WeakKeyDictionary()
        )

    async def __aenter__(self) -> Simulator:
        await self.start()
        return self

    async def __aexit__(self, *exc_info: object) -> None:
        await self.close()

    async def start(self) -> None:
        self._server = await serve(
            self._serve_session,
            HOST,
            self._requested_port,
            process_request=self._authenticate,
            logger=_protocol_log,
        )

    async def close(self) -> None:
        """Stop listening and close every session (close code 1001, going away)."""
        if self._server is not None:
            self._server.close()
            await self._server.wait_closed()
            self._server = None

    @property
    def port(self) -> int:
        if self._server is None:
            raise RuntimeError("the simulator is not running")
        port: int = self._server.sockets[0].getsockname()[1]
        return port

    @property
    def url(self) -> str:
        return f"ws://{HOST}:{self.port}/"

    def make_token(self, subject: str = auth.DEFAULT_SUBJECT, ttl: float | None = 3600) -> str:
        """A token this simulator accepts, for `subject`, valid `ttl` seconds."""
        return auth.make_token(self._secret, subject, ttl)

    def _authenticate(self, connection: ServerConnection, request: Request) -> Response | None:
        """process_request hook: accept the upgrade only for a valid token and metadata."""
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

    async def _serve_session(self, connection: ServerConnection) -> None:
        session = self._accepted.pop(connection)
        log.info(
            "session %d opened by subject %r from %s, description %r",
            session.number, session.subject, session.peer, session.description,
        )
        replies = 0
        try:
            async for message in connection:
                if isinstance(message, bytes):
                    log.warning("session %d: binary message, closing", session.number)
                    await connection.close(
                        CloseCode.UNSUPPORTED_DATA, "binary messages are not supported"
                    )
                    return
                try:
                    reply = self._answer(session, message)
                except MalformedEnvelope as error:
                    # Without a request id there is nobody to reply to.
                    log.warning("session %d: %s, closing", session.number, error.reason)
                    await connection.close(
                        CloseCode.POLICY_VIOLATION, f"malformed envelope: {error.reason}"
                    )
                    return
                await connection.send(reply)
                replies += 1
        except ConnectionClosed:
            pass
        finally:
            log.info(
                "session %d closed after %d replies (close code %s)",
                session.number, replies, connection.close_code,
            )

    def _answer(self, session: Session, message: str) -> str:
        """The reply to one text message; raises MalformedEnvelope when it has no id."""
        try:
            envelope = decode_envelope(message)
        except MalformedEnvelope as error:
            if error.request_id is None:
                raise
            return self._gateway_error(
                session, error.request_id, f"malformed envelope: {error.reason}"
            )
        token = envelope.auth_token
        if not isinstance(token, str) or not hmac.compare_digest(
            token.encode(), session.token.encode()
        ):
            return self._gateway_error(
                session, envelope.request_id,
                "authentication failed: token does not match the session",
            )
        if log.isEnabledFor(logging.DEBUG):
            # The document and variables are the useful part of a trace, and hold no token.
            log.debug(
                "session %d request %d: document %r, variable_values %s",
                session.number, envelope.request_id, envelope.document,
                json.dumps(envelope.variable_values, ensure_ascii=False),
            )
        outcome = schema.run(self.world, envelope.document, envelope.variable_values)
        errors = outcome.response.get("errors")
        log.info(
            "session %d request %d %s: %s",
            session.number, envelope.request_id, outcome.operation or "(no single operation)",
            f"{len(errors)} GraphQL error(s)" if errors else "ok",
        )
        return encode_reply(envelope.request_id, data=outcome.response)

    def _gateway_error(self, session: Session, request_id: int, error: str) -> str:
        log.info("session %d request %d: gateway error: %s", session.number, request_id, error)
        return encode_reply(request_id, error=error)
