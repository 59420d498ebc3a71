"""Functions and classes for interacting with a remote Halcyx system."""

import asyncio
from typing import Optional, final

from . import sync as sync

def connect(url: str, auth_token: str, description: Optional[str] = None) -> asyncio.Future[Halcyx]:
    """Connects to the given remote Halcyx system using an unencrypted WebSocket.

    Arguments:
      - url: The URL to connect to in the form ws://xxx.xxx.xxx.xxx:1234
      - auth_token: JWT authentication token
    Returns: Halcyx
    Raises: HalcyxError if unable to connect
    """

class HalcyxError(Exception):
    """Any failure of a connection or an operation; the message says what went wrong."""

@final
class HalcyxSystemInfo:
    """The remote system's identity (returned by Halcyx.query_system_info)."""

    serial: str
    name: Optional[str]
    version: str

@final
class PlayingSequence:
    """A sequence the remote system started (returned by Halcyx.play_sequence)."""

    id: str

@final
class Script:
    """The outcome of starting or stopping a script; it carries no attributes."""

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
