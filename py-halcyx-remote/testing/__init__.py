"""A local simulator of a Halcyx gateway and the remote system behind it, for trying and
testing programs without a real system. Its dependencies come with the extra:
pip install "halcyx_remote[testing]".

It is a WebSocket server (127.0.0.1 unless told otherwise) that speaks the gateway
protocol: a session is opened with a JWT in the x-halcyx-token header and a JSON
x-halcyx-session-metadata header; each text message then carries one GraphQL envelope,
and each gets one reply envelope. Documents run with graphql-core against an in-memory
system with a few scripts (/scripts/lights.js, ...), projects (/projects/show, ...), the
sequences it plays and the messages posted on its channels.

From a shell:

    python -m halcyx_remote.testing serve [--host 127.0.0.1] [--port 8765] [--secret SECRET]
    python -m halcyx_remote.testing token [--subject NAME] [--ttl SECONDS] [--secret SECRET]

`serve` (also the default when no command is given) prints "listening on ws://HOST:PORT/"
once ready and runs until SIGINT or SIGTERM; `serve --help` lists its fault switches.
`token` prints a token that a server with the same secret accepts. The signing secret comes
from --secret, else the environment variable HALCYX_SIM_SECRET, else the development
default "halcyx-sim-development-secret-not-for-production" (with a warning). Secrets must be
at least 32 bytes long.

In tests, in-process:

    async with Simulator() as sim:                  # on the running loop
        halcyx = await halcyx_remote.connect(sim.url, sim.token())
        sim.delay(5, path="system")                 # a fault switch
        ...; sim.state() tells what the system holds

    with SimulatorThread() as sim:                  # on a thread of its own, for blocking code
        ...

The pytest plugin (installed with the package) gives both as the fixtures
`halcyx_simulator` (async, with pytest-asyncio) and `halcyx_simulator_thread`.

Logs go to the "halcyx_sim" logger; tokens are never logged, subjects are.
"""

from __future__ import annotations

import importlib
from typing import TYPE_CHECKING, Any

if TYPE_CHECKING:
    from .auth import DEFAULT_SECRET, SECRET_ENV, make_token
    from .schema import SDL
    from .server import DEFAULT_PORT, HOST, SessionRecord, Simulator, State
    from .threaded import SimulatorThread
    from .world import World

__all__ = [
    "DEFAULT_PORT",
    "DEFAULT_SECRET",
    "HOST",
    "SDL",
    "SECRET_ENV",
    "SessionRecord",
    "Simulator",
    "SimulatorThread",
    "State",
    "World",
    "make_token",
]

_HOMES = {
    "DEFAULT_SECRET": "auth", "SECRET_ENV": "auth", "make_token": "auth", "SDL": "schema",
    "DEFAULT_PORT": "server", "HOST": "server", "SessionRecord": "server",
    "Simulator": "server", "State": "server", "SimulatorThread": "threaded", "World": "world",
}

# The dependencies of the testing extra (websockets, graphql-core, PyJWT).
EXTRA_MODULES = ("websockets", "graphql", "jwt")


def missing_extra_module(error: ModuleNotFoundError) -> str | None:
    """Which dependency of the extra `error` says is missing (or too old to have a module
    the kit imports), if any."""
    top = (error.name or "").partition(".")[0]
    return top if top in EXTRA_MODULES else None


def __getattr__(name: str) -> Any:
    # Imported on first use, so that the pytest plugin (loaded wherever the package is
    # installed) costs nothing and fails nothing when the extra is not installed.
    home = _HOMES.get(name)
    if home is None:
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
    try:
        module = importlib.import_module(f"{__name__}.{home}")
    except ModuleNotFoundError as error:
        missing = missing_extra_module(error)
        if missing is None:
            raise
        raise ModuleNotFoundError(
            f"halcyx_remote.testing needs {missing!r}, which comes with the testing extra: "
            'pip install "halcyx_remote[testing]"',
            name=error.name,
        ) from error
    value = getattr(module, name)
    globals()[name] = value
    return value


def __dir__() -> list[str]:
    return sorted(__all__)
