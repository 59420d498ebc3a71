"""Types of the values the connection's methods return. They exist for type checkers only: the
module does not export these classes, so import them under `typing.TYPE_CHECKING`:

    from typing import TYPE_CHECKING
    if TYPE_CHECKING:
        from halcyx_remote._types import Script
"""

from collections.abc import Mapping, Sequence
from typing import Optional, Union, final, type_check_only

from typing_extensions import TypeAlias

JSONValue: TypeAlias = Union[
    None, bool, int, float, str, Sequence["JSONValue"], Mapping[str, "JSONValue"]
]
"""A value `query_data` sends as a variable: dicts (or other mappings) with str keys, lists or
tuples, str, int within 64 bits, finite float, bool and None."""

@final
@type_check_only
class HalcyxSystemInfo:
    """The remote system's identity (returned by Halcyx.query_system_info)."""

    serial: str
    name: Optional[str]
    version: str

@final
@type_check_only
class PlayingSequence:
    """A sequence the remote system started (returned by Halcyx.play_sequence)."""

    id: str

@final
@type_check_only
class Script:
    """The outcome of starting or stopping a script; it carries no attributes."""
