"""Functions and classes for interacting with a remote Halcyx system."""

import asyncio
from types import TracebackType
from typing import Any, Literal, Optional, final

from collections.abc import Mapping

from halcyx_remote._types import HalcyxSystemInfo, JSONValue, PlayingSequence, Script

from . import sync as sync

__version__: str

_ErrorKind = Literal[
    "communication",
    "generic",
    "graphql",
    "no_response",
    "session_lost",
    "gateway",
    "decode",
    "no_data",
    "json",
    "internal",
]

def connect(
    url: str,
    auth_token: str,
    description: Optional[str] = None,
    *,
    ping_interval: Optional[float] = None,
    ping_timeout: Optional[float] = None,
    open_timeout: Optional[float] = None,
    max_in_flight: int = 1,
) -> asyncio.Future[Halcyx]:
    """Connects to the given remote Halcyx system using an unencrypted WebSocket.

    Arguments:
      - url: The URL to connect to in the form ws://xxx.xxx.xxx.xxx:1234
      - auth_token: JWT authentication token
    Returns: Halcyx
    Raises: HalcyxError if unable to connect

    Keepalive (keyword-only, seconds): with ping_interval set, a ping is sent whenever nothing
    has arrived for that long; if nothing at all arrives within ping_timeout (default:
    ping_interval) after it, the session ends as a lost one and `closed` becomes True.
    Without them there are no timers. Zero, negative, NaN or infinite values, and a
    ping_interval below 0.01 seconds, raise ValueError, as does ping_timeout without
    ping_interval; other types raise TypeError.

    open_timeout (keyword-only, seconds): a bound on the TCP connection and the opening
    handshake together; when it passes, HalcyxError (kind "communication") says the opening
    timed out and nothing is left open. None waits as long as they take.

    max_in_flight (keyword-only): how many calls of the connection may be on the wire at once;
    calls beyond it wait their turn, first come, first served. 1 (the default) sends one call at
    a time. A gateway that caps the operations of a session wants it at most that cap.
    """

class HalcyxError(Exception):
    """Any failure of a connection or an operation; the message says what went wrong.

    Errors raised by the module say in `kind` what caused them:
      - "communication": connecting or the opening handshake failed
      - "generic": the URL, token or description given to connect cannot be used
      - "graphql": the reply carried GraphQL errors (listed in `graphql_errors`)
      - "no_response": the session ended while the call waited, or the reply held
        neither data nor an error
      - "session_lost": the session had already ended when the call was made, or the
        connection was inherited from another process through fork()
      - "gateway": the gateway answered with its own error text
      - "decode": the reply's data did not fit the operation
      - "no_data": the reply had neither errors nor the data the operation returns
      - "json": a JSON text given to the call could not be read
      - "internal": the call failed in the module itself (out of memory on a worker)
    An instance made by other code has `kind` None.
    """

    kind: Optional[_ErrorKind]
    """What caused the error; None for an instance not raised by the module."""
    graphql_errors: Optional[list[dict[str, Any]]]
    """For kind "graphql": each error as the gateway sent it, with the members "message",
    "locations", "path" and "extensions" (None when absent); otherwise None."""
    data: Any
    """For kind "graphql" raised by `query_data`: the data that came with the errors, as
    Python objects (None when there was none); otherwise None."""
    http_status: Optional[int]
    """When the gateway refused the opening handshake: the HTTP status it answered with;
    otherwise None."""
    http_body: Optional[str]
    """With http_status: the start (a few KiB) of the refusal's body, which often says why."""

@final
class Halcyx:
    """A remote Halcyx system"""

    def query(self, document: str, variables_json: Optional[str] = None) -> asyncio.Future[str]:
        """Executes a GraphQL document supplied by the client, returning any
        response as a JSON encoded object."""
    def query_data(self, document: str, variables: Optional[Mapping[str, JSONValue]] = None) -> asyncio.Future[Any]:
        """Executes a GraphQL document supplied by the client, returning the
        response's data as Python objects.

        `variables` (a mapping of JSON-compatible values) is written as JSON by the module;
        a value JSON cannot carry raises TypeError or ValueError at the call, naming where
        (e.g. "variables['cue'][2]: Decimal is not JSON-compatible"), and nothing is sent.
        The result is the reply's `data` as dict, list, str, int, float, bool and None:
        members in the order they came (a repeated key keeps the later value), integers
        exact at any size. A reply with GraphQL errors raises HalcyxError of kind "graphql"
        (with the partial data, if any, as `data`); one with neither data nor errors, kind
        "no_data"."""
    def query_system_info(self) -> asyncio.Future[HalcyxSystemInfo]:
        """Reads the remote system's serial number, software version and name."""
    def start_script(self, script_path: str) -> asyncio.Future[Script]:
        """Starts the script at the given path."""
    def stop_script(self, script_path: str) -> asyncio.Future[Script]:
        """Stops the script at the given path."""
    def post_message(self, channel: str, message_json: str) -> asyncio.Future[None]:
        """Posts a JSON message (given as JSON text) to the named channel."""
    def play_sequence(self, project_path: str) -> asyncio.Future[PlayingSequence]:
        """Starts playing a sequence of the project at the given path."""
    def close(self) -> asyncio.Future[None]:
        """Ends the session: sends a close frame (code 1000), waits up to one second for the
        gateway's, then closes the connection. A call waiting for its reply fails with
        "unknown: no response"; calls queued behind it and every later call fail with
        "message sending error, reason: send failed because receiver is gone".
        Returns a future that completes with None once the session has ended; cancelling it
        does not stop the close. Closing again, or closing a lost session, completes at once."""
    @property
    def closed(self) -> bool:
        """True once the session has ended for any reason (close(), the gateway closed or broke
        the session, a transport failure, a keepalive timeout); False while calls can be sent."""
    @property
    def close_code(self) -> Optional[int]:
        """The code of the close frame with which the gateway ended the session (1005 for a frame
        without one); None while the session is open, and when it ended without a close frame."""
    @property
    def close_reason(self) -> Optional[str]:
        """The reason text of that close frame; None when close_code is None."""
    def __aenter__(self) -> asyncio.Future[Halcyx]:
        """Returns a future holding the connection itself."""
    def __aexit__(
        self,
        exc_type: Optional[type[BaseException]],
        exc_value: Optional[BaseException],
        traceback: Optional[TracebackType],
        /,
    ) -> asyncio.Future[None]:
        """Closes the connection (see close())."""
