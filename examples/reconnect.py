"""Keep a connection to a Halcyx gateway for as long as the program runs: watch the system with
a call every few seconds, notice a lost connection (keepalive finds a silent one), and
reconnect with exponential back-off until the gateway is back.

Against the local simulator (from the repository root):

    python -m halcyx_remote.testing serve &
    export HALCYX_TOKEN="$(python -m halcyx_remote.testing token)"
    python examples/reconnect.py

Stop the simulator and start it again while this runs: the watcher says the connection was
lost, retries with growing pauses, and goes on once the gateway answers again. Or freeze it
(`kill -USR1 %1`; again to thaw): the keepalive finds the silent gateway. --rounds ends it
after that many answered calls (it runs until interrupted otherwise).
"""

from __future__ import annotations

import argparse
import asyncio
import os
import random
import sys

import halcyx_remote


class Backoff:
    """Pauses between attempts: doubling from `first` up to `cap`, each with some jitter so that
    many clients of one gateway do not all come back at the same instant."""

    def __init__(self, first: float = 0.5, cap: float = 30.0) -> None:
        self.first, self.cap = first, cap
        self.next = first

    def pause(self) -> float:
        pause = self.next * random.uniform(0.8, 1.2)
        self.next = min(self.next * 2, self.cap)
        return pause

    def reset(self) -> None:
        self.next = self.first


async def watch(args: argparse.Namespace, token: str) -> None:
    backoff = Backoff(args.backoff, args.backoff_cap)
    answered = 0
    while True:
        try:
            # The keepalive ends a session whose gateway fell silent, so a call cannot hang on
            # a dead link; `async with` closes the session (close code 1000) however we leave.
            conn = await halcyx_remote.connect(
                args.url, token, "halcyx_remote reconnect example", ping_interval=args.ping_interval
            )
        except halcyx_remote.HalcyxError as error:
            pause = backoff.pause()
            print(f"cannot connect ({error}); retrying in {pause:.1f} s", flush=True)
            await asyncio.sleep(pause)
            continue
        async with conn:
            backoff.reset()
            print(f"connected to {args.url}", flush=True)
            try:
                while True:
                    info = await conn.query_system_info()
                    answered += 1
                    print(f"round {answered}: {info.name or '(unnamed)'} {info.serial} is up", flush=True)
                    if args.rounds and answered >= args.rounds:
                        return
                    await asyncio.sleep(args.every)
            except halcyx_remote.HalcyxError as error:
                if not conn.closed:
                    raise  # the gateway refused the call: not a connection problem
                print(f"connection lost ({error})", flush=True)
        pause = backoff.pause()
        print(f"reconnecting in {pause:.1f} s", flush=True)
        await asyncio.sleep(pause)


def main() -> int:
    parser = argparse.ArgumentParser(description="Watch a Halcyx system, reconnecting when the connection is lost.")
    parser.add_argument(
        "--url", default=os.environ.get("HALCYX_URL", "ws://127.0.0.1:8765/"),
        help="the gateway's URL (default: $HALCYX_URL, else ws://127.0.0.1:8765/)",
    )
    parser.add_argument("--token", help="the session token (default: $HALCYX_TOKEN)")
    parser.add_argument("--every", type=float, default=5.0, help="seconds between calls")
    parser.add_argument("--ping-interval", type=float, default=10.0, help="keepalive interval in seconds")
    parser.add_argument("--backoff", type=float, default=0.5, help="first pause before reconnecting, seconds")
    parser.add_argument("--backoff-cap", type=float, default=30.0, help="longest pause, seconds")
    parser.add_argument("--rounds", type=int, default=0, help="stop after this many answered calls (0: never)")
    args = parser.parse_args()
    token = args.token or os.environ.get("HALCYX_TOKEN")
    if not token:
        parser.error("no token: set HALCYX_TOKEN (or pass --token)")
    try:
        asyncio.run(watch(args, token))
    except halcyx_remote.HalcyxError as error:
        print(f"reconnect: error: {error}", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        return 130
    return 0


if __name__ == "__main__":
    sys.exit(main())
