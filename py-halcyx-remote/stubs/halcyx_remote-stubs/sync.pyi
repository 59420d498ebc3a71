"""Blocking calls for programs without an event loop: the asyncio API's connections, results and
errors, with every call waiting for its outcome."""

from types import TracebackType
from typing import Literal, Optional, final

from halcyx_remote import HalcyxError as HalcyxError
from collections.abc import Mapping
from typing import Any

from halcyx_remote._types import HalcyxSystemInfo, JSONValue, PlayingSequence, Script

def connect(
    url: str,
    auth_token: str,
    description: Optional[str] = None,
    *,
    timeout: Optional[float] = None,
    ping_interval: Optional[float] = None,
    ping_timeout: Optional[float] = None,
    open_timeout: Optional[float] = None,
    max_in_flight: int = 1,
) -> Halcyx:
    """Connects to the given remote Halcyx system using an unencrypted WebSocket and waits until the
    session is open.

    Arguments:
      - url: The URL to connect to in the form ws://xxx.xxx.xxx.xxx:1234
      - auth_token: JWT authentication token
      - description: free text describing the session
      - timeout: seconds to wait at most (TimeoutError), or None
      - ping_interval: seconds of silence after which a ping is sent, or None for no keepalive
      - ping_timeout: seconds to wait for anything after a ping before the session counts as lost
        (default: ping_interval)
      - open_timeout: seconds for the TCP connection and the opening handshake together, or None
      - max_in_flight: how many calls of the connection may be on the wire at once (default 1)
    Returns: Halcyx
    Raises: HalcyxError if unable to connect
    """

@final
class Halcyx:
    """A remote Halcyx system whose methods block until their outcome.

    Every method waits with the interpreter lock released; `timeout` (seconds) ends the wait
    with TimeoutError and Ctrl-C with KeyboardInterrupt, the call then being cancelled. Calls
    from several threads queue on the connection one at a time."""

    def query(self, document: str, variables_json: Optional[str] = None, *, timeout: Optional[float] = None) -> str:
        """Executes a GraphQL document supplied by the client, returning any
        response as a JSON encoded object."""
    def query_data(
        self, document: str, variables: Optional[Mapping[str, JSONValue]] = None, *, timeout: Optional[float] = None
    ) -> Any:
        """Executes a GraphQL document supplied by the client, returning the
        response's data as Python objects (see halcyx_remote.Halcyx.query_data)."""
    def query_system_info(self, *, timeout: Optional[float] = None) -> HalcyxSystemInfo:
        """Reads the remote system's serial number, software version and name."""
    def start_script(self, script_path: str, *, timeout: Optional[float] = None) -> Script:
        """Starts the script at the given path."""
    def stop_script(self, script_path: str, *, timeout: Optional[float] = None) -> Script:
        """Stops the script at the given path."""
    def post_message(self, channel: str, message_json: str, *, timeout: Optional[float] = None) -> None:
        """Posts a JSON message (given as JSON text) to the named channel."""
    def play_sequence(self, project_path: str, *, timeout: Optional[float] = None) -> PlayingSequence:
        """Starts playing a sequence of the project at the given path."""
    def close(self, *, timeout: Optional[float] = None) -> None:
        """Ends the session and waits until it is over (at most about a second for the close handshake).
        A call waiting for its reply fails with HalcyxError, and so does every later call."""
    @property
    def closed(self) -> bool:
        """True once close() was called or the session ended (the gateway closed it, the connection was lost, a keepalive timeout); later calls then fail with HalcyxError."""
    @property
    def close_code(self) -> Optional[int]:
        """The code of the close frame with which the gateway ended the session (1005 for a frame
        without one); None while the session is open, and when it ended without a close frame."""
    @property
    def close_reason(self) -> Optional[str]:
        """The reason text of that close frame; None when close_code is None."""
    def __enter__(self) -> Halcyx: ...
    def __exit__(
        self,
        exc_type: Optional[type[BaseException]],
        exc_value: Optional[BaseException],
        traceback: Optional[TracebackType],
        /,
    ) -> Literal[False]: ...
