"""The simulator on an event loop of its own thread, for tests of blocking code (the
halcyx_remote.sync API, a program run as a subprocess) that have no loop to serve it from.
"""

from __future__ import annotations

import asyncio
import threading
from collections.abc import Callable, Coroutine
from typing import Any, Optional, TypeVar

from . import auth
from .server import HOST, Simulator, State
from .world import World

T = TypeVar("T")

# Bounds the waits on the simulator's thread, which answers in microseconds unless it hangs.
WAIT_SECONDS = 30.0


class SimulatorThread:
    """A `Simulator` served from a thread of its own; the same state and fault switches,
    each call made on that thread and waited for:

        with SimulatorThread() as sim:
            with halcyx_remote.sync.connect(sim.url, sim.token()) as halcyx:
                sim.drop_replies(1)
                ...
    """

    def __init__(
        self,
        *,
        host: str = HOST,
        port: int = 0,
        secret: str = auth.DEFAULT_SECRET,
        world: Optional[World] = None,
    ) -> None:
        self.simulator = Simulator(host=host, port=port, secret=secret, world=world)
        self._loop: Optional[asyncio.AbstractEventLoop] = None
        self._thread: Optional[threading.Thread] = None
        self._stop: Optional[asyncio.Event] = None

    def __enter__(self) -> SimulatorThread:
        self.start()
        return self

    def __exit__(self, *exc_info: object) -> None:
        self.close()

    def start(self) -> None:
        if self._thread is not None:
            raise RuntimeError("the simulator thread is already running")
        started: threading.Event = threading.Event()
        failure: list[BaseException] = []

        async def serve() -> None:
            self._loop = asyncio.get_running_loop()
            self._stop = asyncio.Event()
            try:
                await self.simulator.start()
            except BaseException as error:
                failure.append(error)
                started.set()
                return
            started.set()
            try:
                await self._stop.wait()
            finally:
                await self.simulator.close()

        self._thread = threading.Thread(
            target=asyncio.run, args=(serve(),), name="halcyx-simulator", daemon=True
        )
        self._thread.start()
        if not started.wait(WAIT_SECONDS):
            raise RuntimeError("the simulator did not start")
        if failure:
            self._thread.join()
            self._thread = None
            raise failure[0]

    def close(self) -> None:
        """Stop the server, closing its sessions (1001, going away), and end the thread."""
        thread, loop, stop = self._thread, self._loop, self._stop
        if thread is None or loop is None or stop is None:
            return
        loop.call_soon_threadsafe(stop.set)
        thread.join(WAIT_SECONDS)
        self._thread = None

    def _call(self, function: Callable[..., T], *args: Any, **kwargs: Any) -> T:
        return self._await(self._as_coroutine(function, *args, **kwargs))

    @staticmethod
    async def _as_coroutine(function: Callable[..., T], *args: Any, **kwargs: Any) -> T:
        return function(*args, **kwargs)

    def _await(self, coroutine: Coroutine[Any, Any, T]) -> T:
        if self._loop is None or self._thread is None:
            coroutine.close()
            raise RuntimeError("the simulator is not running")
        return asyncio.run_coroutine_threadsafe(coroutine, self._loop).result(WAIT_SECONDS)

    @property
    def host(self) -> str:
        return self.simulator.host

    @property
    def port(self) -> int:
        return self._call(lambda: self.simulator.port)

    @property
    def url(self) -> str:
        return self._call(lambda: self.simulator.url)

    def token(self, subject: str = auth.DEFAULT_SUBJECT, ttl: Optional[float] = 3600) -> str:
        return self.simulator.token(subject, ttl)

    def state(self) -> State:
        return self._call(self.simulator.state)

    def reset(self) -> None:
        self._call(self.simulator.reset)

    def clear_faults(self) -> None:
        self._call(self.simulator.clear_faults)

    def delay(self, seconds: float, *, operation: Optional[str] = None, path: Optional[str] = None) -> None:
        self._call(self.simulator.delay, seconds, operation=operation, path=path)

    def fail(
        self,
        message: Optional[str],
        *,
        operation: Optional[str] = None,
        path: Optional[str] = None,
        code: str = "INTERNAL_SERVER_ERROR",
    ) -> None:
        self._call(self.simulator.fail, message, operation=operation, path=path, code=code)

    def drop_replies(self, count: int) -> None:
        self._call(self.simulator.drop_replies, count)

    def refuse_tokens(self, reason: Optional[str]) -> None:
        self._call(self.simulator.refuse_tokens, reason)

    def answer_pings(self, answer: bool) -> None:
        self._call(self.simulator.answer_pings, answer)

    def freeze(self) -> None:
        self._call(self.simulator.freeze)

    def thaw(self) -> None:
        self._call(self.simulator.thaw)

    def close_sessions(self, code: int = 1001, reason: str = "") -> None:
        self._await(self.simulator.close_sessions(code, reason))

    def cut_sessions(self) -> None:
        self._call(self.simulator.cut_sessions)


# The docstrings of the switches are the simulator's.
for _name in (
    "state", "reset", "clear_faults", "delay", "fail", "drop_replies", "refuse_tokens",
    "answer_pings", "freeze", "thaw", "close_sessions", "cut_sessions", "token",
):
    getattr(SimulatorThread, _name).__doc__ = getattr(Simulator, _name).__doc__
