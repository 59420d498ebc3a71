"""In-memory state of the simulated remote system: its identity, its scripts and
projects, the sequences it plays and the messages posted on its channels.

Nothing here knows about GraphQL or WebSockets; the schema module maps this state to
fields and turns the errors below into GraphQL errors.
"""

from __future__ import annotations

import collections
import dataclasses
import enum
import itertools
from collections.abc import Iterable
from typing import Any

# A long-running simulator (a benchmark, say) must not grow without bound: only the
# newest sequences and messages are remembered, as if older ones had finished or scrolled
# away.
SEQUENCES_KEPT = 1000
MESSAGES_KEPT_PER_CHANNEL = 1000


class ScriptStatus(enum.Enum):
    LOADED = "LOADED"
    RUNNING = "RUNNING"
    ERROR = "ERROR"


class ScriptAction(enum.Enum):
    START = "START"
    STOP = "STOP"


class WorldError(Exception):
    """A request the system refuses; `code` is a stable, machine-readable tag."""

    code = "BAD_REQUEST"


class NotFound(WorldError):
    code = "NOT_FOUND"


class InvalidInput(WorldError):
    code = "BAD_USER_INPUT"


@dataclasses.dataclass(frozen=True)
class SystemInfo:
    serial: str
    version: str
    name: str | None


@dataclasses.dataclass
class Script:
    path: str
    status: ScriptStatus = ScriptStatus.LOADED
    # A faulty script fails while starting, so clients can see the ERROR status.
    faulty: bool = False


@dataclasses.dataclass(frozen=True)
class Project:
    path: str
    title: str


@dataclasses.dataclass(frozen=True)
class PlayingSequence:
    id: str
    project_path: str


@dataclasses.dataclass(frozen=True)
class PostedMessage:
    channel: str
    # Any JSON value, None standing for JSON null.
    message: Any


DEFAULT_SYSTEM = SystemInfo(serial="HX-SIM-0001", version="1.0.0-sim", name="Halcyx Simulator")

SEED_SCRIPTS = (
    Script("/scripts/lights.js"),
    Script("/scripts/sound.js"),
    Script("/scripts/doors.js"),
    Script("/scripts/broken.js", faulty=True),
)

SEED_PROJECTS = (
    Project("/projects/show", "Evening show"),
    Project("/projects/rehearsal", "Rehearsal"),
    Project("/projects/demo", "Demo loop"),
)


class World:
    """The whole state of one simulated system, shared by every session."""

    def __init__(
        self,
        system: SystemInfo = DEFAULT_SYSTEM,
        scripts: Iterable[Script] = SEED_SCRIPTS,
        projects: Iterable[Project] = SEED_PROJECTS,
    ) -> None:
        self.system = system
        self._seed = (tuple(scripts), tuple(projects))
        self.reset()

    def reset(self) -> None:
        """Back to the state the world was made with: scripts loaded (or as seeded), no
        sequences played, no messages posted."""
        scripts, projects = self._seed
        # Copies, so that worlds built from the same seed never share script state.
        self._scripts = {s.path: dataclasses.replace(s) for s in scripts}
        self._projects = {p.path: p for p in projects}
        self._sequences: collections.deque[PlayingSequence] = collections.deque(
            maxlen=SEQUENCES_KEPT
        )
        self._sequence_numbers = itertools.count(1)
        self._messages: dict[str, collections.deque[PostedMessage]] = {}

    @property
    def scripts(self) -> list[Script]:
        return list(self._scripts.values())

    @property
    def projects(self) -> list[Project]:
        return list(self._projects.values())

    @property
    def sequences(self) -> list[PlayingSequence]:
        return list(self._sequences)

    @property
    def channels(self) -> list[str]:
        return list(self._messages)

    def script(self, path: str) -> Script:
        try:
            return self._scripts[path]
        except KeyError:
            raise NotFound(f'no script at path "{path}"') from None

    def trigger_script(self, path: str, action: ScriptAction) -> Script:
        script = self.script(path)
        if action is ScriptAction.STOP:
            script.status = ScriptStatus.LOADED
        else:
            script.status = ScriptStatus.ERROR if script.faulty else ScriptStatus.RUNNING
        return script

    def play_sequence(self, project_path: str) -> PlayingSequence:
        if project_path not in self._projects:
            raise NotFound(f'no project at path "{project_path}"')
        sequence = PlayingSequence(f"seq-{next(self._sequence_numbers)}", project_path)
        self._sequences.append(sequence)
        return sequence

    def post_message(self, channel: str, message: Any) -> PostedMessage:
        if not channel:
            raise InvalidInput("the channel name must not be empty")
        posted = PostedMessage(channel, message)
        queue = self._messages.setdefault(
            channel, collections.deque(maxlen=MESSAGES_KEPT_PER_CHANNEL)
        )
        queue.append(posted)
        return posted

    def messages(self, channel: str) -> list[PostedMessage]:
        return list(self._messages.get(channel, ()))
