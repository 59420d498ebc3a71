"""A short tour of halcyx_remote: connect to a Halcyx gateway, read the system's identity,
start and stop a script, post a message, play a sequence, and look at the results with
GraphQL queries of our own.

Against the local simulator (from the repository root):

    python -m halcyx_remote.testing serve &
    export HALCYX_TOKEN="$(python -m halcyx_remote.testing token)"
    python examples/tour.py

The token comes from $HALCYX_TOKEN (or --token, which other users can see in the process
list); the URL from --url, else $HALCYX_URL, else ws://127.0.0.1:8765/.
"""

from __future__ import annotations

import argparse
import asyncio
import json
import os
import sys

import halcyx_remote

SCRIPTS = "{ scripts { path status } }"
SCRIPT_STATUS = "query ($path: String!) { script(path: $path) { status } }"
MESSAGES = "query ($channel: String!) { messages(channel: $channel) { message } }"
SEQUENCES = "{ sequences { id projectPath } }"


async def script_status(system: halcyx_remote.Halcyx, path: str) -> str:
    # query_data returns the response's data as Python objects; GraphQL errors raise HalcyxError.
    data = await system.query_data(SCRIPT_STATUS, {"path": path})
    status: str = data["script"]["status"]
    return status


async def tour(args: argparse.Namespace, token: str) -> None:
    print(f"Connecting to {args.url} ...")
    # Leaving the block closes the session, so the gateway logs a normal closure.
    async with await halcyx_remote.connect(args.url, token, "halcyx_remote tour") as system:
        info = await system.query_system_info()
        print(f"Connected to {info.name or '(unnamed system)'}: serial {info.serial}, "
              f"software {info.version}")

        print("\nScripts on the system:")
        for script in (await system.query_data(SCRIPTS))["scripts"]:
            print(f"  {script['path']:<28} {script['status']}")

        print(f"\nStarting {args.script} ...")
        await system.start_script(args.script)
        print(f"  now {await script_status(system, args.script)}")
        print(f"Stopping {args.script} ...")
        await system.stop_script(args.script)
        print(f"  now {await script_status(system, args.script)}")

        message = {"text": "hello from the tour", "from": info.serial}
        print(f"\nPosting {json.dumps(message)} on channel {args.channel!r} ...")
        await system.post_message(args.channel, json.dumps(message))
        posted = (await system.query_data(MESSAGES, {"channel": args.channel}))["messages"]
        print(f"  the channel holds {len(posted)} message(s); the latest: "
              f"{json.dumps(posted[-1]['message'])}")

        print(f"\nPlaying the sequence of {args.project} ...")
        sequence = await system.play_sequence(args.project)
        print(f"  started sequence {sequence.id}")
        print("Sequences played so far:")
        for played in (await system.query_data(SEQUENCES))["sequences"]:
            print(f"  {played['id']:<10} {played['projectPath']}")

    print("\nTour complete.")


def main() -> int:
    parser = argparse.ArgumentParser(description="A short tour of halcyx_remote.")
    parser.add_argument(
        "--url", default=os.environ.get("HALCYX_URL", "ws://127.0.0.1:8765/"),
        help="the gateway's URL (default: $HALCYX_URL, else ws://127.0.0.1:8765/)",
    )
    parser.add_argument("--token", help="the session token (default: $HALCYX_TOKEN)")
    parser.add_argument("--script", default="/scripts/lights.js", help="the script to start and stop")
    parser.add_argument("--project", default="/projects/show", help="the project whose sequence to play")
    parser.add_argument("--channel", default="tour", help="the channel to post on")
    parser.add_argument("--timeout", type=float, default=30, help="seconds for the whole tour")
    args = parser.parse_args()
    token = args.token or os.environ.get("HALCYX_TOKEN")
    if not token:
        parser.error("no token: set HALCYX_TOKEN (or pass --token)")
    try:
        asyncio.run(asyncio.wait_for(tour(args, token), args.timeout))
    except halcyx_remote.HalcyxError as error:
        print(f"tour: error: {error}", file=sys.stderr)
        return 1
    except asyncio.TimeoutError:
        print(f"tour: error: not done within {args.timeout:g} seconds", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        return 130
    return 0


if __name__ == "__main__":
    sys.exit(main())
