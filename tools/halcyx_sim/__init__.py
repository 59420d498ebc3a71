"""A local simulator of a Halcyx gateway and the remote system behind it, so that the
client can be tried without a real system.

It is a WebSocket server on 127.0.0.1 that speaks the gateway protocol: a session is
opened with a JWT in the x-halcyx-token header and a JSON x-halcyx-session-metadata
header; each text message then carries one GraphQL envelope, and each gets one reply
envelope. Documents run with graphql-core against an in-memory system with a few
scripts (/scripts/lights.js, ...), projects (/projects/show, ...), the sequences it
plays and the messages posted on its channels.

Run from the repository root:

    python -m tools.halcyx_sim serve [--port 8765] [--secret SECRET] [--log-level info]
    python -m tools.halcyx_sim token [--subject NAME] [--ttl SECONDS] [--secret SECRET]

`serve` (also the default when no command is given) listens on port 8765 unless told
otherwise, prints "listening on ws://127.0.0.1:PORT/" once ready and runs until SIGINT
or SIGTERM. `token` prints a token that a server with the same secret accepts.

The signing secret comes from --secret, else the environment variable HALCYX_SIM_SECRET,
else the development default "halcyx-sim-development-secret-not-for-production" (with a
warning). Secrets must be at least 32 bytes long.

In tests, run it in-process:

    async with Simulator(secret=SECRET, port=0) as sim:
        headers = {"x-halcyx-token": sim.make_token("alice"),
                   "x-halcyx-session-metadata": '{"session_type":"graphql"}'}
        ... connect to sim.url ...; sim.world holds the state ...

Logs go to the "halcyx_sim" logger; tokens are never logged, subjects are.
"""

from .auth import DEFAULT_SECRET, SECRET_ENV, make_token
from .schema import SDL
from .server import DEFAULT_PORT, HOST, Simulator
from .world import World

__all__ = [
    "DEFAULT_PORT",
    "DEFAULT_SECRET",
    "HOST",
    "SDL",
    "SECRET_ENV",
    "Simulator",
    "World",
    "make_token",
]
