"""What a long run leaves behind: requests abandoned by their callers (cancelled or timed out,
never answered) and keepalive pings. Run with the module to measure first on PYTHONPATH:

    python bench/lifetime.py abandoned [--count 100000]
    python bench/lifetime.py pings [--sessions 1000 --interval 0.05 --seconds 3]

`abandoned`: resident memory and the median round trip of a query before and after `count`
requests that the gateway never answers are abandoned on the same connection (asyncio: each
cancelled once its envelope has left). `pings`: a gateway in another process counts the pings of
`sessions` idle sessions with a keepalive `interval`, answering each at once.
"""

from __future__ import annotations

import argparse
import asyncio
import json
import statistics
import subprocess
import sys
import textwrap
import time

import halcyx_remote

TOKEN = "t"

# A gateway in a process of its own: answers every request but those whose document says
# "never", and counts the pings it answers.
GATEWAY = textwrap.dedent(
    """
    import asyncio, json, sys
    from websockets.asyncio.server import serve
    from websockets.protocol import Protocol
    from websockets.frames import Opcode

    pings = 0
    original = Protocol.recv_frame
    def counting(self, frame):
        global pings
        if frame.opcode is Opcode.PING:
            pings += 1
        return original(self, frame)
    Protocol.recv_frame = counting

    INFO = {"system": {"serial": "S", "version": "V", "name": "N"}}

    async def handle(ws):
        async for message in ws:
            request = json.loads(message)
            if "never" not in request["document"]:
                await ws.send(json.dumps({"type": "graphql_response", "request_id": request["request_id"],
                                          "data": {"data": INFO}}))

    async def main():
        async with serve(handle, "127.0.0.1", 0, compression=None, ping_interval=None, max_size=None) as server:
            print(server.sockets[0].getsockname()[1], flush=True)
            loop = asyncio.get_running_loop()
            while await loop.run_in_executor(None, sys.stdin.readline):
                print(pings, flush=True)

    asyncio.run(main())
    """
)


def rss() -> int:
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * 4096


async def round_trip_us(conn: halcyx_remote.Halcyx, n: int = 2000) -> float:
    times = []
    for _ in range(n):
        start = time.perf_counter()
        await conn.query("{ system { serial } }")
        times.append(time.perf_counter() - start)
    return statistics.median(times) * 1e6


async def abandoned(url: str, count: int) -> dict[str, float]:
    conn = await halcyx_remote.connect(url, TOKEN)
    for _ in range(2000):  # caches and allocator settle
        call = conn.query("{ never }")
        await asyncio.sleep(0.0002)
        call.cancel()
    before = await round_trip_us(conn)
    rss_before = rss()
    for _ in range(count):
        call = conn.query("{ never }")
        await asyncio.sleep(0.0002)
        call.cancel()
    after = await round_trip_us(conn)
    rss_after = rss()
    await conn.close()
    return {"abandoned": count, "rss_growth_mib": (rss_after - rss_before) / 2**20,
            "round_trip_before_us": before, "round_trip_after_us": after}


async def pings(url: str, gateway: subprocess.Popen[str], sessions: int, interval: float, seconds: float) -> dict[str, float]:
    conns = [await halcyx_remote.connect(url, TOKEN, ping_interval=interval, ping_timeout=5) for _ in range(sessions)]

    def count() -> int:
        assert gateway.stdin and gateway.stdout
        gateway.stdin.write("\n")
        gateway.stdin.flush()
        return int(gateway.stdout.readline())

    first = count()
    await asyncio.sleep(seconds)
    got = count() - first
    for conn in conns:
        await conn.close()
    return {"sessions": sessions, "interval_s": interval, "pings_per_s": got / seconds,
            "expected_per_s": sessions / interval}


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("what", choices=["abandoned", "pings"])
    parser.add_argument("--count", type=int, default=100_000)
    parser.add_argument("--sessions", type=int, default=1000)
    parser.add_argument("--interval", type=float, default=0.05)
    parser.add_argument("--seconds", type=float, default=3.0)
    args = parser.parse_args()
    gateway = subprocess.Popen([sys.executable, "-c", GATEWAY], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        assert gateway.stdout
        url = f"ws://127.0.0.1:{int(gateway.stdout.readline())}/"
        if args.what == "abandoned":
            result = asyncio.run(abandoned(url, args.count))
        else:
            result = asyncio.run(pings(url, gateway, args.sessions, args.interval, args.seconds))
    finally:
        gateway.kill()
    print(json.dumps({k: round(v, 3) if isinstance(v, float) else v for k, v in result.items()}))


if __name__ == "__main__":
    main()
