"""Functions and classes for interacting with a remote Halcyx system."""

import asyncio
from typing import Any, Literal, Optional, final

from halcyx_remote._types import HalcyxSystemInfo, PlayingSequence, Script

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
]

def connect(url: str, auth_token: str, description: Optional[str] = None) -> asyncio.Future[Halcyx]:
    """Connects to the given remote Halcyx system using an unencrypted WebSocket.

    Arguments:
      - url: The URL to connect to in the form ws://xxx.xxx.xxx.xxx:1234
      - auth_token: JWT authentication token
    Returns: Halcyx
    Raises: HalcyxError if unable to connect
    """

class HalcyxError(Exception):
    """Any failure of a connection or an operation; the message says what went wrong.

    Errors raised by the module say in `kind` what caused them:
      - "communication": connecting or the opening handshake failed
      - "generic": the URL, token or description given to connect cannot be used
      - "graphql": the reply carried GraphQL errors (listed in `graphql_errors`)
      - "no_response": the session ended while the call waited, or the reply held
        neither data nor an error
      - "session_lost": the session had already ended when the call was made
      - "gateway": the gateway answered with its own error text
      - "decode": the reply's data did not fit the operation
      - "no_data": the reply had neither errors nor the data the operation returns
      - "json": a JSON text given to the call could not be read
    An instance made by other code has `kind` None.
    """

    kind: Optional[_ErrorKind]
    """What caused the error; None for an instance not raised by the module."""
    graphql_errors: Optional[list[dict[str, Any]]]
    """For kind "graphql": each error as the gateway sent it, with the members "message",
    "locations", "path" and "extensions" (None when absent); otherwise None."""

@final
class Halcyx:
    """A remote Halcyx system"""

    def query(self, document: str, variables_json: Optional[str] = None) -> asyncio.Future[str]:
        """Executes a GraphQL document supplied by the client, returning any
        response as a JSON encoded object."""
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
