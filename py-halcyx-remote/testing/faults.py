"""The simulator's fault switches: what a test turns on to make the gateway misbehave, and
how a request is matched against them.

A switch aimed at requests names either an `operation` (the operation's name in the
document, e.g. "BasicSystemInfo") or a `path` (a field path in the result, e.g. "system"
or "manuallyTriggerScript.script"; list indices are not written). Each switch stays on
until it is set to its neutral value or `Simulator.clear_faults()` (or `reset()`) runs.
"""

from __future__ import annotations

import dataclasses
import math
from collections.abc import Iterable
from typing import Optional


@dataclasses.dataclass(frozen=True)
class Target:
    """Which requests a switch applies to: those of `operation`, those selecting `path`,
    or (neither given) every request."""

    operation: Optional[str] = None
    path: Optional[str] = None

    def __post_init__(self) -> None:
        if self.operation is not None and self.path is not None:
            raise ValueError("aim a switch at an operation or at a path, not both")

    def matches(self, operation: str | None, paths: Iterable[str]) -> bool:
        if self.operation is not None:
            return operation == self.operation
        if self.path is not None:
            return any(p == self.path or p.startswith(self.path + ".") for p in paths)
        return True

    def describe(self) -> str:
        if self.operation is not None:
            return f"operation {self.operation}"
        if self.path is not None:
            return f"path {self.path}"
        return "every request"


@dataclasses.dataclass(frozen=True)
class Failure:
    """A GraphQL error to answer with: `message` and `extensions.code`."""

    message: str
    code: str


@dataclasses.dataclass
class Faults:
    """The switches' current settings; all off when made."""

    delays: dict[Target, float] = dataclasses.field(default_factory=dict)
    failures: dict[Target, Failure] = dataclasses.field(default_factory=dict)
    # Replies still to be dropped (each request runs; its reply is never sent).
    drop_replies: int = 0
    # The reason given with a refusal of every token, or None to check tokens as usual.
    refuse_tokens: Optional[str] = None
    answer_pings: bool = True
    frozen: bool = False

    def delay_for(self, operation: str | None, paths: Iterable[str]) -> float:
        """The longest delay aimed at this request (0 when none is)."""
        paths = list(paths)
        return max(
            (s for t, s in self.delays.items() if t.matches(operation, paths)), default=0.0
        )

    def failure_for_operation(self, operation: str | None) -> Failure | None:
        for target, failure in self.failures.items():
            if target.operation is not None and target.operation == operation:
                return failure
        return None

    def failure_at(self, path: str) -> Failure | None:
        """The failure aimed at exactly this field path (what a resolver answers with)."""
        for target, failure in self.failures.items():
            if target.path == path:
                return failure
        return None

    def failure_everywhere(self) -> Failure | None:
        return self.failures.get(Target())


def check_seconds(seconds: float) -> float:
    if isinstance(seconds, bool) or not isinstance(seconds, (int, float)):
        raise TypeError(f"seconds must be a number, not {type(seconds).__name__}")
    if not math.isfinite(seconds) or seconds < 0:
        raise ValueError(f"seconds must be finite and not negative, not {seconds}")
    return float(seconds)
