"""Benchmark driver: the halcyx_remote module against the clients a user would pick instead.

One driver, all variants in one run, against the same gateway (bench/gateway.cpp) and payloads:

  module      halcyx_remote, the C++ extension: the installed build (scripts/bench installs the
              x86-64 release wheel, built by zig with libc++)
  module-gxx  the same module built by g++ with libstdc++ (--gxx-module, the release preset's
              build), loaded beside the other in the same process: the toolchains compared
  websockets  bench/reference_client.py over websockets (the reference: ratios are against it)
  picows      bench/reference_client.py over picows
  raw         bench/raw_client.cpp, the same exchange in C++ without Python (the practical limit)
  sync        halcyx_remote.sync, the blocking API (workload 1 only)
  websockets-sync  the reference client over websockets' synchronous client (workload 1 only)
  module-serial      the module with max_in_flight=1 (workload 6 only)
  module-json        the module's query() text read with json.loads (workloads that end in objects)
  module-query       the module's query() text itself, beside query_data on workload 1-data
  websockets-orjson  the websockets reference client reading replies with orjson (the same)

Workloads:
  1-info  sequential query_system_info on one connection: round trips/s, p50 and p99 latency
  1-raw   sequential raw query with a small reply on one connection: the same figures
  2       64 connections from one event loop, each sequential: aggregate round trips/s, p99
  3       raw query whose reply carries 8 MiB of data, parsed and returned as JSON text: MB/s
  1-data  as 1-raw, the reply's data as Python objects (query_data; json.loads or orjson for peers)
  3-data  as 3, the reply's data as Python objects: MB/s
  3-peak  one 8 MiB reply as Python objects in a fresh process: peak resident growth, MiB
  4       connection set-up: connect, one request, drop: connections/s
  5       1,000 idle sessions open at once: resident memory per session (fresh process each)
  6       64 tasks sharing one connection, its requests on the wire at once: round trips/s, p99

Every Python variant that uses an event loop (module, websockets, picows) runs on each loop of
--loops (asyncio and uvloop by default): the loop is a dimension of its trials, and ratios are
taken within a loop (the module on uvloop against websockets on uvloop). raw, sync and
websockets-sync use no event loop: their trials serve every loop's comparisons. Workload 5 runs
on asyncio only (on the first loop of --loops if asyncio is not among them).

Each round runs every workload once per (variant, loop), the order rotating from round to round;
the figures reported are medians over rounds, and ratios are of those medians. Every load loop
stops at its count or its time budget, whichever comes first.

    python bench/run.py [--quick] [--rounds N] [--variants module,websockets,...]
                        [--workloads 1-info,1-raw,2,3,4,5,6] [--loops asyncio,uvloop]

scripts/bench builds everything and runs this; results go to bench/results/.
"""

from __future__ import annotations

import argparse
import asyncio
import csv
import gc
import json
import os
import platform
import resource
import statistics
import subprocess
import sys
import time
import zlib
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any, Callable, Optional

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent
sys.path.insert(0, str(HERE))

TOKEN = "bench-token"
SMALL_DOCUMENT = "query Scripts { scripts { path status } }"
BIG_DOCUMENT = "query Cues { cues { id path name status level position tags meta { universe channel enabled note } } }"
EXPECTED_INFO = ("HX-2041-0117", "4.2.1", "Stage left rig")
CONNECTIONS = 64
# Workload 6: the tasks sharing one connection, and how many of their requests the module puts
# on the wire at once (module-serial: one at a time, as without the option).
SHARING_TASKS = 64
IN_FLIGHT = {"module": 64, "module-serial": 1}
# Workload 2's ceiling: the module's hand-off alone, every call a future that a worker completes
# with no session and no network.
CEILING = "ceiling"

ALL_VARIANTS = ["module", "module-gxx", "websockets", "picows", "raw", "sync", "websockets-sync", "module-json",
                "websockets-orjson", "module-query", "module-serial", CEILING]
REFERENCE = "websockets"
# The blocking variants run the sequential workloads only, without an event loop; the blocking
# API is judged against the blocking reference client and the raw C++ client.
BLOCKING = {"sync", "websockets-sync"}
BLOCKING_WORKLOADS = {"1-info", "1-raw"}
BLOCKING_REFERENCE = "websockets-sync"
ALL_WORKLOADS = ["1-info", "1-raw", "2", "3", "4", "5", "1-data", "3-data", "3-peak", "6"]
# The workloads that end in Python objects, and the variants that run only those: the module's
# text read with json.loads, and the reference client reading replies with orjson.
DATA_WORKLOADS = {"1-data", "3-data", "3-peak"}
DATA_ONLY = {"module-json", "websockets-orjson", "module-query"}
# module-query is the module's query() on workload 1-data: query_data is judged against it in
# the same rounds, side by side; module-serial is the module one request at a time on workload 6.
ONLY_ON = {"module-query": {"1-data"}, "module-serial": {"6"}, CEILING: {"2"}}
# Like workload 5, the peak memory children run on one loop.
MEMORY_WORKLOADS = {"5", "3-peak"}
ALL_LOOPS = ["asyncio", "uvloop"]
# The loop of a variant that runs without an event loop, in tables and files.
NO_LOOP = "-"
LOOPLESS = {"raw"} | BLOCKING
# The memory children (workload 5) run on this loop when it is among --loops.
MEMORY_LOOP = "asyncio"


def loop_of(variant: str, loop: str) -> str:
    """The loop whose trials of `variant` stand in the row of `loop`: its own, or none."""
    return NO_LOOP if variant in LOOPLESS else loop


@dataclass(frozen=True)
class Metric:
    workload: str
    key: str  # key in a trial's result
    title: str
    unit: str
    higher_is_better: bool = True
    headline: bool = False  # the workload's figure that targets are judged on


METRICS = [
    Metric("1-info", "rate", "1 system info, sequential", "round trips/s", headline=True),
    Metric("1-info", "p50_us", "1 system info, sequential", "p50 µs", higher_is_better=False),
    Metric("1-info", "p99_us", "1 system info, sequential", "p99 µs", higher_is_better=False),
    Metric("1-raw", "rate", "1 raw query (small), sequential", "round trips/s", headline=True),
    Metric("1-raw", "p50_us", "1 raw query (small), sequential", "p50 µs", higher_is_better=False),
    Metric("1-raw", "p99_us", "1 raw query (small), sequential", "p99 µs", higher_is_better=False),
    Metric("2", "rate", f"2 {CONNECTIONS} connections, one loop", "round trips/s", headline=True),
    Metric("2", "p99_us", f"2 {CONNECTIONS} connections, one loop", "p99 µs", higher_is_better=False),
    Metric("3", "mb_s", "3 raw query, 8 MiB reply", "MB/s", headline=True),
    Metric("4", "rate", "4 connect, one request, drop", "connections/s", headline=True),
    Metric("5", "kib_per_session", "5 idle sessions", "KiB/session", higher_is_better=False, headline=True),
    Metric("1-data", "rate", "1 query_data (small), sequential", "round trips/s", headline=True),
    Metric("1-data", "p50_us", "1 query_data (small), sequential", "p50 µs", higher_is_better=False),
    Metric("1-data", "p99_us", "1 query_data (small), sequential", "p99 µs", higher_is_better=False),
    Metric("3-data", "mb_s", "3 8 MiB reply as Python objects", "MB/s", headline=True),
    Metric("3-peak", "peak_mib", "3 peak memory, 8 MiB reply as objects", "MiB", higher_is_better=False, headline=True),
    Metric("6", "rate", f"6 {SHARING_TASKS} tasks, one connection", "round trips/s", headline=True),
    Metric("6", "p99_us", f"6 {SHARING_TASKS} tasks, one connection", "p99 µs", higher_is_better=False),
]


@dataclass
class Budget:
    rounds: int
    memory_rounds: int
    seconds: float  # workloads 1, 2 and 4, per trial
    count: int  # request cap per trial (workloads 1 and 2)
    warmup: int
    big_seconds: float
    big_count: int
    connect_count: int
    sessions: int


# Many short rounds rather than a few long ones: the machine is shared, and a burst of someone
# else's work then spoils one short trial of one variant rather than a long one.
FULL = Budget(rounds=9, memory_rounds=3, seconds=0.5, count=100_000, warmup=100, big_seconds=1.2,
              big_count=6, connect_count=2_000, sessions=1000)
QUICK = Budget(rounds=1, memory_rounds=1, seconds=0.2, count=20_000, warmup=20, big_seconds=0.6,
               big_count=2, connect_count=300, sessions=200)


# ---------------------------------------------------------------------------------------------
# Variants run inside this process


def load_module_file(path: Path) -> Any:
    """Another build of halcyx_remote, from its file, beside the installed one: the import system
    keeps extension modules by name and file, so both live in one process."""
    import importlib.machinery
    import importlib.util

    loader = importlib.machinery.ExtensionFileLoader("halcyx_remote", str(path))
    spec = importlib.util.spec_from_file_location("halcyx_remote", path, loader=loader)
    assert spec is not None
    module = importlib.util.module_from_spec(spec)
    loader.exec_module(module)
    return module


class ModuleVariant:
    name = "module"

    def __init__(self, name: Optional[str] = None, path: Optional[Path] = None) -> None:
        import halcyx_remote

        self.name = name or type(self).name
        self._connect = (load_module_file(path) if path else halcyx_remote).connect

    async def connect(self, url: str, token: str) -> Any:
        return await self._connect(url, token)

    async def close(self, conn: Any) -> None:
        # The module has no close: the session ends when the last reference goes.
        pass

    def data_call(self, conn: Any) -> Callable[[str], Any]:
        """The call that ends in the reply's data as Python objects."""
        return conn.query_data  # type: ignore[no-any-return]

    async def connect_shared(self, url: str, token: str) -> Any:
        """A connection for many tasks at once (workload 6)."""
        return await self._connect(url, token, max_in_flight=IN_FLIGHT.get(self.name, IN_FLIGHT["module"]))


class CeilingVariant:
    """What the event loop allows the module on workload 2: each call only the hand-off."""

    name = CEILING

    def __init__(self) -> None:
        import halcyx_remote

        self._handoff = halcyx_remote._handoff

    async def connect(self, url: str, token: str) -> Any:
        return self

    async def close(self, conn: Any) -> None:
        pass

    def query_system_info(self) -> Any:
        return self._handoff()


class ModuleSerialVariant(ModuleVariant):
    """The module with one request of the shared connection on the wire at a time."""

    name = "module-serial"


class ModuleQueryVariant(ModuleVariant):
    """The module's query(): its text, as it stands."""

    name = "module-query"

    def data_call(self, conn: Any) -> Callable[[str], Any]:
        return conn.query  # type: ignore[no-any-return]


class ModuleJsonVariant(ModuleVariant):
    """The module's query() with the text read by json.loads, as a program does without query_data."""

    name = "module-json"

    def data_call(self, conn: Any) -> Callable[[str], Any]:
        query, loads = conn.query, json.loads

        async def call(document: str) -> Any:
            return loads(await query(document))["data"]

        return call


class SyncVariant:
    name = "sync"

    def __init__(self) -> None:
        from halcyx_remote import sync

        self._connect = sync.connect

    def connect(self, url: str, token: str) -> Any:
        return self._connect(url, token)

    def close(self, conn: Any) -> None:
        pass


class ReferenceSyncVariant:
    name = "websockets-sync"

    def __init__(self) -> None:
        import reference_client

        self._cls = reference_client.WebsocketsSyncSession

    def connect(self, url: str, token: str) -> Any:
        return self._cls.connect(url, token)

    def close(self, conn: Any) -> None:
        conn.close()


class ReferenceVariant:
    def __init__(self, name: str) -> None:
        import reference_client

        self.name = name
        self._cls = reference_client.PicowsSession if name.startswith("picows") else reference_client.WebsocketsSession
        self._loads = reference_client.READERS["orjson" if name.endswith("-orjson") else "json"]

    async def connect(self, url: str, token: str) -> Any:
        return await self._cls.connect(url, token, loads=self._loads)

    async def close(self, conn: Any) -> None:
        await conn.close()

    def data_call(self, conn: Any) -> Callable[[str], Any]:
        return conn.query_data  # type: ignore[no-any-return]

    async def connect_shared(self, url: str, token: str) -> Any:
        """A connection for many tasks at once (workload 6): the client written the pipelined way."""
        return await self._cls.connect(url, token, loads=self._loads, pipelined=True)


def percentile(values: list[float], q: float) -> float:
    if not values:
        return float("nan")
    ordered = sorted(values)
    index = max(0, min(len(ordered) - 1, int(-(-q * len(ordered) // 1)) - 1))
    return ordered[index]


def latency_figures(latencies_ns: list[int], ops: int, elapsed: float) -> dict[str, float]:
    return {
        "rate": ops / elapsed,
        "p50_us": percentile(latencies_ns, 0.50) / 1e3,
        "p99_us": percentile(latencies_ns, 0.99) / 1e3,
        "ops": ops,
        "seconds": elapsed,
    }


async def sequential(variant: Any, url: str, what: str, b: Budget) -> dict[str, float]:
    conn = await variant.connect(url, TOKEN)
    try:
        if what == "info":
            call: Callable[..., Any] = conn.query_system_info
            args: tuple[Any, ...] = ()
        elif what == "data":
            call = variant.data_call(conn)
            args = (SMALL_DOCUMENT,)
        else:
            call = conn.query
            args = (SMALL_DOCUMENT,)
        for _ in range(b.warmup):
            await call(*args)
        clock = time.perf_counter_ns
        latencies: list[int] = []
        append = latencies.append
        ops = 0
        t0 = clock()
        deadline = t0 + int(b.seconds * 1e9)
        while ops < b.count:
            s = clock()
            await call(*args)
            e = clock()
            append(e - s)
            ops += 1
            if e >= deadline:
                break
        elapsed = (clock() - t0) / 1e9
    finally:
        await variant.close(conn)
    return latency_figures(latencies, ops, elapsed)


def sequential_blocking(variant: Any, url: str, what: str, b: Budget) -> dict[str, float]:
    """Workload 1 with blocking calls: the same loop as `sequential`, without an event loop."""
    conn = variant.connect(url, TOKEN)
    try:
        if what == "info":
            call: Callable[..., Any] = conn.query_system_info
            args: tuple[Any, ...] = ()
        else:
            call = conn.query
            args = (SMALL_DOCUMENT,)
        for _ in range(b.warmup):
            call(*args)
        clock = time.perf_counter_ns
        latencies: list[int] = []
        append = latencies.append
        ops = 0
        t0 = clock()
        deadline = t0 + int(b.seconds * 1e9)
        while ops < b.count:
            s = clock()
            call(*args)
            e = clock()
            append(e - s)
            ops += 1
            if e >= deadline:
                break
        elapsed = (clock() - t0) / 1e9
    finally:
        variant.close(conn)
    return latency_figures(latencies, ops, elapsed)


async def tasks_in_sequence(calls: list[Callable[[], Any]], b: Budget) -> dict[str, float]:
    """One task per call, each awaiting its call in sequence until the budget's count (shared
    out) or time is used up: round trips/s and each call's latency."""
    clock = time.perf_counter_ns
    latencies: list[int] = []
    append = latencies.append
    per_task = max(1, b.count // len(calls))
    t0 = clock()
    deadline = t0 + int(b.seconds * 1e9)

    async def worker(call: Callable[[], Any]) -> int:
        n = 0
        while n < per_task:
            s = clock()
            await call()
            e = clock()
            append(e - s)
            n += 1
            if e >= deadline:
                break
        return n

    counts = await asyncio.gather(*(worker(c) for c in calls))
    figures = latency_figures(latencies, sum(counts), (clock() - t0) / 1e9)
    del figures["p50_us"]
    return figures


async def many_connections(variant: Any, url: str, b: Budget) -> dict[str, float]:
    conns = [await variant.connect(url, TOKEN) for _ in range(CONNECTIONS)]
    try:
        for c in conns:
            for _ in range(max(1, b.warmup // 20)):
                await c.query_system_info()
        return await tasks_in_sequence([c.query_system_info for c in conns], b)
    finally:
        for c in conns:
            await variant.close(c)


async def shared_connection(variant: Any, url: str, b: Budget) -> dict[str, float]:
    """Workload 6: SHARING_TASKS tasks, each calling in sequence, all on one connection."""
    conn = await variant.connect_shared(url, TOKEN)
    try:
        await asyncio.gather(*(conn.query_system_info() for _ in range(max(SHARING_TASKS, b.warmup))))
        return await tasks_in_sequence([conn.query_system_info] * SHARING_TASKS, b)
    finally:
        await variant.close(conn)


async def big_reply(variant: Any, url: str, b: Budget, reply_bytes: int, as_data: bool = False) -> dict[str, float]:
    conn = await variant.connect(url, TOKEN)
    try:
        call = variant.data_call(conn) if as_data else conn.query
        await call(BIG_DOCUMENT)
        clock = time.perf_counter
        ops = 0
        t0 = clock()
        deadline = t0 + b.big_seconds
        while ops < b.big_count:
            result = await call(BIG_DOCUMENT)
            del result
            ops += 1
            if clock() >= deadline:
                break
        elapsed = clock() - t0
    finally:
        await variant.close(conn)
    return {"mb_s": ops * reply_bytes / elapsed / 1e6, "ops": ops, "seconds": elapsed}


async def connect_rate(variant: Any, url: str, b: Budget) -> dict[str, float]:
    for _ in range(max(1, b.warmup // 10)):
        c = await variant.connect(url, TOKEN)
        await c.query_system_info()
        await variant.close(c)
        del c
    clock = time.perf_counter_ns
    latencies: list[int] = []
    ops = 0
    t0 = clock()
    deadline = t0 + int(b.seconds * 1e9)
    while ops < b.connect_count:
        s = clock()
        c = await variant.connect(url, TOKEN)
        await c.query_system_info()
        await variant.close(c)
        del c
        e = clock()
        latencies.append(e - s)
        ops += 1
        if e >= deadline:
            break
    elapsed = (clock() - t0) / 1e9
    return latency_figures(latencies, ops, elapsed)


def run_loop(coro_factory: Callable[[], Any], loop_name: str) -> Any:
    if loop_name == "uvloop":
        import uvloop

        with asyncio.Runner(loop_factory=uvloop.new_event_loop) as runner:
            return runner.run(coro_factory())
    with asyncio.Runner() as runner:
        return runner.run(coro_factory())


# ---------------------------------------------------------------------------------------------
# The raw C++ client and the memory children run as processes of their own


def run_raw(binary: Path, port: int, workload: str, b: Budget, **extra: Any) -> dict[str, Any]:
    args = [str(binary), "--port", str(port), "--token", TOKEN, "--workload", workload]
    options = {"seconds": b.seconds, "count": b.count, "warmup": b.warmup}
    options.update(extra)
    for k, v in options.items():
        args += [f"--{k.replace('_', '-')}", str(v)]
    done = subprocess.run(args, capture_output=True, text=True, timeout=120)
    if done.returncode != 0:
        raise RuntimeError(f"raw client {workload} failed: {done.stderr.strip()}")
    return json.loads(done.stdout)


def raw_trial(binary: Path, port: int, workload: str, b: Budget, reply_bytes: int) -> dict[str, float]:
    if workload in ("1-info", "1-raw"):
        r = run_raw(binary, port, "info" if workload == "1-info" else "raw", b)
        return {"rate": r["ops"] / r["seconds"], "p50_us": r["p50_us"], "p99_us": r["p99_us"],
                "ops": r["ops"], "seconds": r["seconds"]}
    if workload == "2":
        r = run_raw(binary, port, "multi", b, connections=CONNECTIONS)
        return {"rate": r["ops"] / r["seconds"], "p99_us": r["p99_us"], "ops": r["ops"], "seconds": r["seconds"]}
    if workload == "3":
        r = run_raw(binary, port, "big", b, seconds=b.big_seconds, count=b.big_count, warmup=1)
        return {"mb_s": r["ops"] * reply_bytes / r["seconds"] / 1e6, "ops": r["ops"], "seconds": r["seconds"]}
    if workload == "4":
        r = run_raw(binary, port, "connect", b, count=b.connect_count, warmup=max(1, b.warmup // 10))
        return {"rate": r["ops"] / r["seconds"], "p50_us": r["p50_us"], "p99_us": r["p99_us"],
                "ops": r["ops"], "seconds": r["seconds"]}
    if workload == "6":
        r = run_raw(binary, port, "pipelined", b, in_flight=SHARING_TASKS)
        return {"rate": r["ops"] / r["seconds"], "p99_us": r["p99_us"], "ops": r["ops"], "seconds": r["seconds"]}
    raise ValueError(workload)


def peak_trial(variant: str, loop: str, port: int) -> dict[str, float]:
    """One 8 MiB reply as Python objects in a fresh process: how far its resident size rose."""
    command = [sys.executable, str(Path(__file__).resolve()), "--peak-child", variant, "--port", str(port), "--loops", loop]
    done = subprocess.run(command, capture_output=True, text=True, timeout=300)
    if done.returncode != 0:
        raise RuntimeError(f"peak child {variant} failed: {done.stderr.strip()[-2000:]}")
    r = json.loads(done.stdout.strip().splitlines()[-1])
    return {"peak_mib": r["peak_growth"] / 2**20, "held_mib": r["held_growth"] / 2**20}


def peak_child(args: argparse.Namespace) -> int:
    """Connects, warms up with a small reply, then takes one large reply as Python objects and
    prints how far the peak resident size rose above the size before it, and what stayed."""
    name = args.peak_child
    variant = (ModuleVariant() if name == "module" else ModuleJsonVariant() if name == "module-json"
               else ReferenceVariant(name))
    url = f"ws://127.0.0.1:{args.port}/"

    def high_water() -> int:
        with open("/proc/self/status") as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1]) * 1024
        raise RuntimeError("no VmHWM")

    async def main() -> dict[str, float]:
        conn = await variant.connect(url, TOKEN)
        call = variant.data_call(conn)
        await call(SMALL_DOCUMENT)
        gc.collect()
        await asyncio.sleep(0.05)
        before = resident_bytes()
        # The peak so far is forgotten: from here the high-water mark is this reply's.
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
        result = await call(BIG_DOCUMENT)
        peak = high_water()
        held = resident_bytes()
        del result
        await variant.close(conn)
        return {"peak_growth": peak - before, "held_growth": held - before}

    result = run_loop(main, args.loops)
    print(json.dumps(result), flush=True)
    os._exit(0)


def memory_trial(variant: str, loop: str, port: int, b: Budget, args: argparse.Namespace) -> dict[str, float]:
    if variant == "raw":
        r = run_raw(args.raw_client, port, "idle", b, sessions=b.sessions)
        return {"kib_per_session": r["bytes_per_session"] / 1024, "rss_before_mib": r["rss_before"] / 2**20,
                "rss_after_mib": r["rss_after"] / 2**20}
    command = [sys.executable, str(Path(__file__).resolve()), "--memory-child", variant, "--port", str(port),
               "--sessions", str(b.sessions), "--loops", loop, "--gxx-module", str(args.gxx_module)]
    done = subprocess.run(command, capture_output=True, text=True, timeout=300)
    if done.returncode != 0:
        raise RuntimeError(f"memory child {variant} failed: {done.stderr.strip()[-2000:]}")
    r = json.loads(done.stdout.strip().splitlines()[-1])
    return {"kib_per_session": r["bytes_per_session"] / 1024, "rss_before_mib": r["rss_before"] / 2**20,
            "rss_after_mib": r["rss_after"] / 2**20}


def resident_bytes() -> int:
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGESIZE")


def raise_descriptor_limit(wanted: int) -> None:
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < wanted:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, max(wanted, soft)), hard))


def memory_child(args: argparse.Namespace) -> int:
    """Opens --sessions sessions (one request each, then idle) and prints the resident growth."""
    raise_descriptor_limit(args.sessions + 256)
    if args.memory_child == "module":
        variant: Any = ModuleVariant()
    elif args.memory_child == "module-gxx":
        variant = ModuleVariant("module-gxx", args.gxx_module)
    else:
        variant = ReferenceVariant(args.memory_child)
    url = f"ws://127.0.0.1:{args.port}/"

    async def main() -> dict[str, float]:
        warm = await variant.connect(url, TOKEN)
        await warm.query_system_info()
        gc.collect()
        await asyncio.sleep(0.05)
        before = resident_bytes()
        sessions: list[Any] = []
        limiter = asyncio.Semaphore(32)

        async def open_one() -> None:
            async with limiter:
                s = await variant.connect(url, TOKEN)
                await s.query_system_info()
                sessions.append(s)

        await asyncio.gather(*(open_one() for _ in range(args.sessions)))
        gc.collect()
        await asyncio.sleep(0.2)
        after = resident_bytes()
        return {"sessions": len(sessions), "rss_before": before, "rss_after": after,
                "bytes_per_session": (after - before) / len(sessions)}

    result = run_loop(main, args.loops)
    print(json.dumps(result), flush=True)
    os._exit(0)  # the open sessions are left to the operating system


# ---------------------------------------------------------------------------------------------
# Gateway, checks, rounds


class Gateway:
    def __init__(self, binary: Path, threads: int) -> None:
        self.process = subprocess.Popen(
            [str(binary), "0", "--threads", str(threads), "--token", TOKEN, "--lifetime", "1800"],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, text=True)
        assert self.process.stdout is not None
        line = self.process.stdout.readline().strip()
        if not line.startswith("listening on "):
            self.stop()
            raise RuntimeError(f"gateway did not start: {line!r}")
        self.port = int(line.rsplit(" ", 1)[1])
        self.url = f"ws://127.0.0.1:{self.port}/"

    def stop(self) -> None:
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(5)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()


async def big_reply_bytes(url: str) -> int:
    """Wire size of the large reply envelope, read with a plain websockets connection."""
    import reference_client
    import websockets.asyncio.client

    async with websockets.asyncio.client.connect(
            url, additional_headers=reference_client.headers(TOKEN), max_size=64 << 20) as ws:
        await ws.send('{"type":"graphql","auth_token":' + json.dumps(TOKEN) + ',"request_id":0,"document":'
                      + json.dumps(BIG_DOCUMENT) + ',"variable_values":null}')
        reply = await ws.recv(decode=False)
        return len(reply)


async def check_data(variant: Any, url: str) -> dict[str, Any]:
    conn = await variant.connect(url, TOKEN)
    try:
        call = variant.data_call(conn)
        return {"small_data": await call(SMALL_DOCUMENT), "big_data": await call(BIG_DOCUMENT)}
    finally:
        await variant.close(conn)


async def check_shared(variant: Any, url: str) -> dict[str, Any]:
    """The system info of SHARING_TASKS calls at once on one shared connection: each one's own."""
    conn = await variant.connect_shared(url, TOKEN)
    try:
        infos = await asyncio.gather(*(conn.query_system_info() for _ in range(SHARING_TASKS)))
    finally:
        await variant.close(conn)
    return {"shared_info": sorted({(i.serial, i.version, i.name) for i in infos})}


async def check_variant(variant: Any, url: str) -> dict[str, Any]:
    if variant.name == "module-query":
        return {}  # the module's query, checked as the module's
    if variant.name == "module-serial":
        return await check_shared(variant, url)
    if variant.name == CEILING:
        return {"handoff": await variant.query_system_info()}
    if variant.name in DATA_ONLY:
        return await check_data(variant, url)
    conn = await variant.connect(url, TOKEN)
    try:
        info = await conn.query_system_info()
        small = await conn.query(SMALL_DOCUMENT)
        big = await conn.query(BIG_DOCUMENT)
        with_variables = await conn.query(SMALL_DOCUMENT, '{"b":[1,2.5,{"z":null,"a":"é"}],"a":true}')
    finally:
        await variant.close(conn)
    shared = await check_shared(variant, url) if hasattr(variant, "connect_shared") else {}
    return {"info": (info.serial, info.version, info.name), "small": small, "big": big,
            "with_variables": with_variables, **await check_data(variant, url), **shared}


def check_blocking_variant(variant: Any, url: str) -> dict[str, Any]:
    conn = variant.connect(url, TOKEN)
    try:
        info = conn.query_system_info()
        small = conn.query(SMALL_DOCUMENT)
        big = conn.query(BIG_DOCUMENT)
        with_variables = conn.query(SMALL_DOCUMENT, '{"b":[1,2.5,{"z":null,"a":"é"}],"a":true}')
    finally:
        variant.close(conn)
    return {"info": (info.serial, info.version, info.name), "small": small, "big": big,
            "with_variables": with_variables}


def check_all(variants: list[str], loops: list[str], inproc: dict[str, Any], gateway: Gateway,
              args: argparse.Namespace) -> int:
    """Every variant, on every loop, must get the same results before anything is timed."""
    reply_bytes = run_loop(lambda: big_reply_bytes(gateway.url), "asyncio")
    texts: dict[str, dict[str, Any]] = {}
    for name in variants:
        if name == "raw":
            r = run_raw(args.raw_client, gateway.port, "check", QUICK)
            texts[name] = {"info": (r["serial"], r["version"], r["name"]),
                           "small": (r["small_crc32"], r["small_size"]), "big": (r["big_crc32"], r["big_size"]),
                           "shared_info": [tuple(i) for i in r["pipelined_infos"]]}
            if r["big_reply_bytes"] != reply_bytes:
                raise SystemExit(f"check: raw client saw {r['big_reply_bytes']} reply bytes, expected {reply_bytes}")
        elif name in BLOCKING:
            texts[name] = check_blocking_variant(inproc[name], gateway.url)
        else:
            for loop in loops:
                seen = run_loop(lambda: check_variant(inproc[name], gateway.url), loop)
                # The first loop's results are the variant's; another loop must not change them.
                if texts.setdefault(name, seen) != seen:
                    raise SystemExit(f"check failed: {name} gets other results on {loop} than on {loops[0]}")
    failures = []
    crc = lambda t: (zlib.crc32(t.encode()), len(t.encode()))  # noqa: E731
    baseline = texts[variants[0]] if variants[0] != "raw" else None
    # The results as Python objects, from every variant that makes them, must be equal.
    with_data = [name for name in texts if "big_data" in texts[name]]
    for name in with_data[1:]:
        for key in ("small_data", "big_data"):
            if texts[name][key] != texts[with_data[0]][key]:
                failures.append(f"{name}: {key} differs from {with_data[0]}'s")
    for name, t in texts.items():
        # Every call on a shared connection, all on the wire at once, got the one system info.
        if "shared_info" in t and t["shared_info"] != [EXPECTED_INFO]:
            failures.append(f"{name}: system info on a shared connection {t['shared_info']}")
        if name in DATA_ONLY or name in ("module-serial", CEILING):
            continue
        if tuple(t["info"]) != EXPECTED_INFO:
            failures.append(f"{name}: system info {t['info']}")
        if baseline is None:
            continue
        for key in ("small", "big"):
            mine = t[key] if name == "raw" else crc(t[key])
            if mine != crc(baseline[key]):
                failures.append(f"{name}: {key} query result differs from {variants[0]}'s")
        if name != "raw" and t["with_variables"] != baseline["with_variables"]:
            failures.append(f"{name}: query with variables differs from {variants[0]}'s")
    if failures:
        raise SystemExit("check failed, the variants do not agree:\n  " + "\n  ".join(failures))
    print(f"check: {len(variants)} variants agree on every result on {', '.join(loops)} "
          f"(large reply: {reply_bytes:,} bytes on the wire, result text {len(texts[variants[0]]['big']) if baseline else '?'} characters)")
    return reply_bytes


def round_trials(workload: str, variants: list[str], loops: list[str], memory_loop: str) -> list[tuple[str, str]]:
    """The (variant, loop) trials of a workload in one round, before the round's rotation."""
    out: list[tuple[str, str]] = []
    for v in variants:
        if v in BLOCKING and workload not in BLOCKING_WORKLOADS:
            continue
        if v in DATA_ONLY and workload not in ONLY_ON.get(v, DATA_WORKLOADS):
            continue
        if v in ONLY_ON and workload not in ONLY_ON[v]:
            continue
        if workload in DATA_WORKLOADS and v in LOOPLESS:
            continue
        if v in LOOPLESS:
            out.append((v, NO_LOOP))
        elif workload in MEMORY_WORKLOADS:
            out.append((v, memory_loop))
        else:
            out += [(v, loop) for loop in loops]
    return out


def trial(name: str, loop: str, workload: str, inproc: dict[str, Any], gateway: Gateway, b: Budget,
          reply_bytes: int, args: argparse.Namespace) -> dict[str, float]:
    if name in BLOCKING:
        gc.collect()
        return sequential_blocking(inproc[name], gateway.url, workload[2:], b)
    if workload == "5":
        return memory_trial(name, loop, gateway.port, b, args)
    if workload == "3-peak":
        return peak_trial(name, loop, gateway.port)
    if name == "raw":
        return raw_trial(args.raw_client, gateway.port, workload, b, reply_bytes)
    v = inproc[name]
    gc.collect()
    if workload in ("1-info", "1-raw", "1-data"):
        return run_loop(lambda: sequential(v, gateway.url, workload[2:], b), loop)
    if workload == "3-data":
        return run_loop(lambda: big_reply(v, gateway.url, b, reply_bytes, as_data=True), loop)
    if workload == "2":
        return run_loop(lambda: many_connections(v, gateway.url, b), loop)
    if workload == "3":
        return run_loop(lambda: big_reply(v, gateway.url, b, reply_bytes), loop)
    if workload == "4":
        return run_loop(lambda: connect_rate(v, gateway.url, b), loop)
    if workload == "6":
        return run_loop(lambda: shared_connection(v, gateway.url, b), loop)
    raise ValueError(workload)


def fmt(value: float, unit: str) -> str:
    if value != value:
        return "-"
    if unit in ("MB/s", "KiB/session") or value < 100:
        return f"{value:,.1f}"
    return f"{value:,.0f}"


# ---------------------------------------------------------------------------------------------
# Summary, targets, files

Key = tuple[str, str, str, str]  # (workload, figure key, variant, loop)
SUBJECTS = ("module", "sync")  # the variants whose advantage over the others is reported


@dataclass
class Summary:
    # Median and (min, max, rounds) over rounds; the loop is NO_LOOP for a variant without one.
    medians: dict[Key, float] = field(default_factory=dict)
    spreads: dict[Key, tuple[float, float, int]] = field(default_factory=dict)
    # A subject's advantage over another variant within each round (same minute, same load),
    # median over rounds: a check on the ratio of medians when the machine's load drifts.
    # Keyed by (workload, figure key, subject, other variant, row loop).
    paired: dict[tuple[str, str, str, str, str], float] = field(default_factory=dict)
    # The loops a workload's rows are shown for: the event loops its trials ran on, else NO_LOOP.
    row_loops: dict[str, list[str]] = field(default_factory=dict)

    def get(self, workload: str, key: str, variant: str, loop: str) -> float:
        """`variant`'s median in the row of `loop` (a variant without a loop has one for every row)."""
        return self.medians.get((workload, key, variant, loop_of(variant, loop)), float("nan"))

    def spread(self, workload: str, key: str, variant: str, loop: str) -> tuple[float, float, int]:
        return self.spreads[(workload, key, variant, loop_of(variant, loop))]


def advantage(m: Metric, s: Summary, variant: str, other: str, loop: str) -> float:
    """How many times better `variant` is than `other` in the row of `loop` (above 1: better), from the medians."""
    a, b = s.get(m.workload, m.key, variant, loop), s.get(m.workload, m.key, other, loop)
    if a != a or b != b or a == 0 or b == 0:
        return float("nan")
    return a / b if m.higher_is_better else b / a


def summarize(trials: list[dict[str, Any]], loops: list[str]) -> Summary:
    s = Summary()
    groups: dict[Key, list[float]] = {}
    for t in trials:
        for m in METRICS:
            if t["workload"] == m.workload and m.key in t["figures"]:
                groups.setdefault((m.workload, m.key, t["variant"], t["loop"]), []).append(float(t["figures"][m.key]))
    for k, values in groups.items():
        s.medians[k] = statistics.median(values)
        s.spreads[k] = (min(values), max(values), len(values))
    for w in ALL_WORKLOADS:
        ran = {t["loop"] for t in trials if t["workload"] == w}
        if ran:
            s.row_loops[w] = [loop for loop in loops if loop in ran] or [NO_LOOP]
    by_round = {(t["round"], t["workload"], t["variant"], t["loop"]): t["figures"] for t in trials}
    ratios: dict[tuple[str, str, str, str, str], list[float]] = {}
    for m in METRICS:
        # Every row's loop, and NO_LOOP, where the variants without a loop meet each other.
        for row in dict.fromkeys(s.row_loops.get(m.workload, []) + [NO_LOOP]):
            for (r, w, v, loop), figures in by_round.items():
                if w != m.workload or loop != loop_of(v, row) or m.key not in figures:
                    continue
                for subject in SUBJECTS:
                    mine = by_round.get((r, w, subject, loop_of(subject, row)), {}).get(m.key)
                    theirs = figures[m.key]
                    if subject != v and mine and theirs:
                        ratios.setdefault((m.workload, m.key, subject, v, row), []).append(
                            mine / theirs if m.higher_is_better else theirs / mine)
    s.paired = {k: statistics.median(v) for k, v in ratios.items()}
    return s


@dataclass(frozen=True)
class Target:
    """The module at least `goal` times better than `other` on a workload's headline figure, on every loop."""

    level: str  # "Must", or "Aim" for a stretch target
    other: str
    goal: float
    workloads: Optional[frozenset[str]] = None  # None: every workload but the peak memory's
    text: str = ""  # what the target says, when not "≥{goal}x {other}"
    loops: Optional[frozenset[str]] = None  # None: every loop

    def applies(self, workload: str) -> bool:
        return workload != "3-peak" if self.workloads is None else workload in self.workloads

    def label(self) -> str:
        return self.text or f"≥{self.goal:g}x {'raw C++' if self.other == 'raw' else self.other}"


TARGETS = [
    Target("Must", REFERENCE, 1.5),
    Target("Aim", "picows", 1.0 + 1e-9, text="ahead of picows"),
    Target("Aim", "raw", 0.8, frozenset({"1-info", "1-raw"})),
    Target("Aim", REFERENCE, 3.0, frozenset({"2", "3"})),
    Target("Aim", "picows", 1.5, frozenset({"2"})),
    Target("Aim", "raw", 0.75, frozenset({"2", "4"})),
    Target("Aim", REFERENCE, 3.5, frozenset({"3"})),
    Target("Aim", "raw", 0.85, frozenset({"3"})),
    # The large reply as Python objects: query_data against the text read by json.loads, and
    # against the reference client reading with json and with orjson.
    Target("Must", "module-json", 1.5, frozenset({"3-data"})),
    Target("Must", REFERENCE, 3.0, frozenset({"3-data"})),
    Target("Must", "websockets-orjson", 1.2, frozenset({"3-data"})),
    Target("Must", "module-json", 1.0, frozenset({"3-peak"}), text="peak no higher than module-json's"),
    Target("Must", "module-query", 1.0, frozenset({"1-data"}), text="query_data at least as fast as query"),
    # Many tasks on one connection: the module with 64 requests on the wire against the
    # pipelined peers and against itself one request at a time.
    Target("Must", REFERENCE, 3.0, frozenset({"6"})),
    Target("Must", "raw", 0.8, frozenset({"6"})),
    Target("Must", "module-serial", 4.0, frozenset({"6"}), text="≥4x max_in_flight=1"),
    # The request path at the cost of one hand-over, set on a machine where a wake-up across
    # threads is costly (workload 1's ≥0.6x/0.7x raw C++ and the blocking API's ≥0.85x are below
    # the aims above, which stand).
    Target("Aim", "picows", 1.25, frozenset({"1-info"})),
    Target("Aim", "raw", 0.7, frozenset({"2"}), loops=frozenset({"asyncio"})),
    Target("Aim", "raw", 0.8, frozenset({"2"}), loops=frozenset({"uvloop"})),
]
# KiB per idle session, at most.
MEMORY_TARGETS = [("Must", 64.0), ("Aim", 32.0), ("Aim", 9.0)]


@dataclass(frozen=True)
class Verdict:
    level: str
    target: str
    loop: str
    met: Optional[bool]  # None: the run cannot tell
    figure: str


def targets(s: Summary, variants: list[str], workloads: list[str]) -> list[Verdict]:
    """Every target the run can judge, on each loop it ran."""
    out: list[Verdict] = []
    if "module" not in variants:
        return out
    headline = [m for m in METRICS if m.headline and m.workload in workloads]

    def judge(level: str, text: str, m: Metric, other: str, goal: float, loop: str, subject: str = "module") -> None:
        a = advantage(m, s, subject, other, loop)
        figure = "-" if a != a else f"{a:.2f}x"
        paired = s.paired.get((m.workload, m.key, subject, other, loop))
        if paired is not None:
            figure += f" (per round {paired:.2f}x)"
        out.append(Verdict(level, text, loop, None if a != a else a >= goal, figure))

    for level in ("Must", "Aim"):
        for t in TARGETS:
            if t.level != level or t.other not in variants:
                continue
            for m in headline:
                if t.applies(m.workload):
                    for loop in s.row_loops.get(m.workload, []):
                        if t.loops and loop not in t.loops:
                            continue
                        judge(level, f"{t.label()}, workload {m.title}", m, t.other, t.goal, loop)
        if "5" in workloads:
            loop = s.row_loops.get("5", [NO_LOOP])[0]
            kib = s.get("5", "kib_per_session", "module", loop)
            for limit in [k for lv, k in MEMORY_TARGETS if lv == level]:
                out.append(Verdict(level, f"≤{limit:.0f} KiB per idle session", loop,
                                   None if kib != kib else kib <= limit, f"{kib:.1f} KiB"))
    if "sync" in variants:
        for m in headline:
            if m.workload not in BLOCKING_WORKLOADS:
                continue
            if BLOCKING_REFERENCE in variants:
                judge("Must", f"sync ≥1.5x websockets sync client, {m.title}", m, BLOCKING_REFERENCE, 1.5, NO_LOOP,
                      "sync")
            if "raw" in variants:
                judge("Must", f"sync ≥0.9x raw C++, {m.title}", m, "raw", 0.9, NO_LOOP, "sync")
    return out


def print_table(s: Summary, variants: list[str]) -> None:
    others = [v for v in variants if v != "module"] if "module" in variants else []
    headers = ["workload", "figure", "loop"] + variants + [f"module vs {o}" for o in others]
    rows = []
    for m in METRICS:
        for loop in s.row_loops.get(m.workload, []):
            row = [m.title, m.unit, loop] + [fmt(s.get(m.workload, m.key, v, loop), m.unit) for v in variants]
            for o in others:
                a = advantage(m, s, "module", o, loop)
                row.append("-" if a != a else f"{a:.2f}x")
            rows.append(row)
    widths = [max(len(str(r[i])) for r in rows + [headers]) for i in range(len(headers))]
    line = lambda r: "  ".join(  # noqa: E731
        str(c).ljust(widths[i]) if i < 3 else str(c).rjust(widths[i]) for i, c in enumerate(r))
    print()
    print(line(headers))
    print("  ".join("-" * w for w in widths))
    for r in rows:
        print(line(r))
    print("(medians over rounds; 'module vs X' is how many times better the module is, both on the row's loop"
          " where X has one: above 1.00x it is ahead)")
    if "sync" in variants:
        for o in [v for v in variants if v not in ("sync", "module")]:
            for m in METRICS:
                if m.workload not in BLOCKING_WORKLOADS:
                    continue
                for loop in [NO_LOOP] if o in LOOPLESS else s.row_loops.get(m.workload, []):
                    a = advantage(m, s, "sync", o, loop)
                    if a == a:
                        on = "" if loop == NO_LOOP else f" on {loop}"
                        print(f"sync vs {o}{on}, {m.title}, {m.unit}: {a:.2f}x")


def write_files(out_dir: Path, trials: list[dict[str, Any]], s: Summary, variants: list[str],
                judged: list[Verdict], meta: dict[str, Any]) -> None:
    out_dir.mkdir(parents=True, exist_ok=True)
    with open(out_dir / "results.csv", "w", newline="") as f:
        w = csv.writer(f)
        # The module's advantage over the row's variant, per loop of the module: on the row's loop
        # for a variant with one, on each loop for a variant without.
        w.writerow(["workload", "title", "figure", "unit", "variant", "loop", "median", "min", "max", "rounds"]
                   + [f"module_advantage_{what}_{loop}" for loop in ALL_LOOPS for what in ("over_variant", "per_round_median")])
        for m in METRICS:
            for v in variants:
                for loop in [NO_LOOP] + ALL_LOOPS:
                    k = (m.workload, m.key, v, loop)
                    if k not in s.medians:
                        continue
                    lo, hi, n = s.spreads[k]
                    row = [m.workload, m.title, m.key, m.unit, v, loop, f"{s.medians[k]:.6g}", f"{lo:.6g}", f"{hi:.6g}", n]
                    for module_loop in ALL_LOOPS:
                        a = float("nan")
                        if "module" in variants and v != "module" and loop in (NO_LOOP, module_loop):
                            a = advantage(m, s, "module", v, module_loop)
                        paired = s.paired.get((m.workload, m.key, "module", v, module_loop)) if a == a else None
                        row += ["" if a != a else f"{a:.4f}", "" if paired is None else f"{paired:.4f}"]
                    w.writerow(row)
    with open(out_dir / "trials.csv", "w", newline="") as f:
        w = csv.writer(f)
        w.writerow(["round", "order", "workload", "variant", "loop", "figure", "value"])
        for t in trials:
            for k, v in t["figures"].items():
                w.writerow([t["round"], t["order"], t["workload"], t["variant"], t["loop"], k, f"{v:.6g}"])
    with open(out_dir / "targets.csv", "w", newline="") as f:
        w = csv.writer(f)
        w.writerow(["level", "target", "loop", "met", "figure"])
        for j in judged:
            w.writerow([j.level, j.target, j.loop, "" if j.met is None else ("met" if j.met else "not met"), j.figure])
    with open(out_dir / "run.json", "w") as f:
        json.dump(meta, f, indent=2)
    chart(out_dir / "chart.png", s, variants, meta)


def chart(path: Path, s: Summary, variants: list[str], meta: dict[str, Any]) -> None:
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    from matplotlib.patches import Patch

    shown = [m for m in METRICS if m.headline and m.workload in s.row_loops]
    if not shown:
        return
    colours = {"module": "#1f6fb4", "module-gxx": "#7b4fb4", "websockets": "#9a9a9a", "picows": "#e08a2c", "raw": "#3a9a4a",
               "sync": "#5a9fd8", "websockets-sync": "#c4c4c4", "module-serial": "#9cc3e6"}
    peer_colours = {REFERENCE: "#b22", "picows": "#8a4b00", "raw": "#1d6b2a", "module-serial": "#1f3f8a"}
    hatches = {"uvloop": "////"}  # asyncio and no loop: solid
    several_loops = len(meta["loops"]) > 1
    cols = 3
    rows = (len(shown) + cols - 1) // cols
    fig, axes = plt.subplots(rows, cols, figsize=((5.4 if several_loops else 4.6) * cols, 3.8 * rows), squeeze=False)
    for ax, m in zip(axes.flat, shown):
        w = m.workload
        # One bar per (variant, loop), a variant's bars side by side, a gap between variants.
        bars: list[tuple[str, str, float]] = []
        ticks: list[tuple[float, str]] = []
        x = 0.0
        for v in variants:
            ran = [loop for loop in [NO_LOOP] + ALL_LOOPS if (w, m.key, v, loop) in s.medians]
            if ran:
                ticks.append((x + (len(ran) - 1) / 2, v))
                bars += [(v, loop, x + i) for i, loop in enumerate(ran)]
                x += len(ran) + 0.5
        for v, loop, at in bars:
            value = s.get(w, m.key, v, loop)
            lo, hi, _ = s.spread(w, m.key, v, loop)
            ax.bar(at, value, width=0.85, color=colours.get(v, "#555"), hatch=hatches.get(loop), edgecolor="white",
                   linewidth=0, yerr=[[value - lo], [hi - value]], capsize=3, ecolor="#333")
            label = fmt(value, m.unit)
            if v != "module" and "module" in variants:
                # The module's advantage over this bar: on its loop, or on each loop for a variant without one.
                against = [loop] if loop != NO_LOOP else s.row_loops[w]
                ratios = [(on, advantage(m, s, "module", v, on)) for on in against]
                named = len(against) > 1
                label += "".join(f"\n{a:.2f}x" + (f" {on}" if named else "") for on, a in ratios if a == a)
            ax.annotate(label, (at, hi), ha="center", va="bottom", fontsize=6, xytext=(0, 2),
                        textcoords="offset points")
        # The targets against a peer, as segments over the module's bar of each loop.
        lines = [t for t in TARGETS if t.applies(w) and t.other in variants and abs(t.goal - 1) > 1e-6]
        if "module" in variants and w != "5":
            aimed_at: set[str] = set()  # a second aim against the same peer is dash-dotted
            for t in lines:
                style = "--" if t.level == "Must" else ("-." if t.other in aimed_at else ":")
                if t.level != "Must":
                    aimed_at.add(t.other)
                name = f"{t.label()} ({t.level.lower()})"
                for v, loop, at in bars:
                    goal = t.goal * s.get(w, m.key, t.other, loop)
                    if v == "module" and goal == goal:
                        ax.hlines(goal, at - 0.55, at + 0.55, colors=peer_colours.get(t.other, "#b22"),
                                  linestyles=style, lw=1.2, label=name)
                        name = "_"  # one legend entry per target
        if w == "5":
            for level, kib in MEMORY_TARGETS:
                ax.axhline(kib, ls="--" if level == "Must" else ":", lw=0.8, color="#b22",
                           label=f"{kib:g} KiB ({level.lower()})")
        if ax.get_legend_handles_labels()[0]:
            # Above the middle variants, which are the peers: the module's and raw's bars are at the sides.
            ax.legend(fontsize=6, loc="upper center")
        ax.set_xticks([t for t, _ in ticks], [v.replace("-", "-\n") for _, v in ticks])
        ax.set_title(m.title, fontsize=9)
        ax.set_ylabel(m.unit + (" (lower is better)" if not m.higher_is_better else ""), fontsize=8)
        ax.tick_params(labelsize=7)
        ax.margins(y=0.45)
    for ax in list(axes.flat)[len(shown):]:
        ax.axis("off")
    if several_loops:
        fig.legend(handles=[Patch(facecolor="#888", hatch=hatches.get(loop), edgecolor="white", linewidth=0,
                                  label=f"on {loop}") for loop in meta["loops"]], fontsize=7, loc="upper right")
    fig.suptitle(f"halcyx_remote benchmark: medians of {meta['rounds']} rounds, bars span min to max; under a "
                 f"peer's figure, how many times better the module is on the same loop\n"
                 f"({meta['cpus']} CPUs, loops {', '.join(meta['loops'])}, memory on {meta['memory_loop']}, "
                 f"{meta['date']})", fontsize=9)
    fig.tight_layout()
    fig.savefig(path, dpi=110)
    plt.close(fig)


def module_source() -> str:
    """The commit the module was built from, and whether its sources had local changes."""
    try:
        commit = subprocess.run(["git", "rev-parse", "--short", "HEAD"], cwd=ROOT, capture_output=True,
                                text=True, timeout=10).stdout.strip()
        changed = subprocess.run(["git", "status", "--porcelain", "--", "halcyx-remote", "py-halcyx-remote"],
                                 cwd=ROOT, capture_output=True, text=True, timeout=10).stdout.strip()
    except (OSError, subprocess.SubprocessError):
        return "unknown"
    return commit + (" with local changes" if changed else "")


def main() -> int:
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--quick", action="store_true", help="short smoke run: one round, small budgets")
    p.add_argument("--rounds", type=int, help="rounds of every workload (default 9, quick 1)")
    p.add_argument("--variants", default=",".join(ALL_VARIANTS), help="comma list of " + ",".join(ALL_VARIANTS))
    p.add_argument("--workloads", default=",".join(ALL_WORKLOADS), help="comma list of " + ",".join(ALL_WORKLOADS))
    p.add_argument("--loops", default=",".join(ALL_LOOPS),
                   help="comma list of the event loops the Python variants run on: " + ",".join(ALL_LOOPS))
    p.add_argument("--loop", dest="loops", help="the same as --loops")
    p.add_argument("--gateway", type=Path, default=ROOT / "build-bench" / "halcyx_bench_gateway")
    p.add_argument("--raw-client", type=Path, default=ROOT / "build-bench" / "halcyx_bench_raw_client")
    p.add_argument("--gxx-module", type=Path,
                   default=ROOT / "build" / "release" / "py-halcyx-remote" / "halcyx_remote" / "__init__.abi3.so",
                   help="the g++ build of the module for the module-gxx variant")
    p.add_argument("--gateway-threads", type=int, default=os.cpu_count() or 1)
    p.add_argument("--out", type=Path, help="where results go (default bench/results, bench/results/quick with --quick)")
    p.add_argument("--memory-child", help=argparse.SUPPRESS)
    p.add_argument("--peak-child", help=argparse.SUPPRESS)
    p.add_argument("--port", type=int, help=argparse.SUPPRESS)
    p.add_argument("--sessions", type=int, default=1000, help=argparse.SUPPRESS)
    args = p.parse_args()
    if args.memory_child:
        return memory_child(args)
    if args.peak_child:
        return peak_child(args)

    b = QUICK if args.quick else FULL
    if args.out is None:  # a smoke run never overwrites the last full run's results
        args.out = HERE / "results" / "quick" if args.quick else HERE / "results"
    if args.rounds:
        b = Budget(**{**b.__dict__, "rounds": args.rounds, "memory_rounds": min(args.rounds, b.memory_rounds)})
    variants = [v for v in ALL_VARIANTS if v in args.variants.split(",")]
    workloads = [w for w in ALL_WORKLOADS if w in args.workloads.split(",")]
    loops = [loop for loop in ALL_LOOPS if loop in args.loops.split(",")]
    unknown = (set(args.variants.split(",")) - set(ALL_VARIANTS) | set(args.workloads.split(",")) - set(ALL_WORKLOADS)
               | set(args.loops.split(",")) - set(ALL_LOOPS))
    if unknown or not variants or not workloads or not loops:
        p.error(f"unknown or empty variants/workloads/loops: {sorted(unknown)}")
    memory_loop = MEMORY_LOOP if MEMORY_LOOP in loops else loops[0]
    if "uvloop" in loops:
        try:
            import uvloop  # noqa: F401
        except ImportError:
            p.error("uvloop is missing: install bench/requirements.txt (scripts/bench does)")
    for binary in [args.gateway] + ([args.raw_client] if "raw" in variants else []):
        if not binary.exists():
            p.error(f"{binary} is missing: build it with cmake -S bench -B build-bench -G Ninja && ninja -C build-bench")
    if "module-gxx" in variants and not args.gxx_module.exists():
        p.error(f"{args.gxx_module} is missing: build it with cmake --preset release && cmake --build --preset release")

    inproc: dict[str, Any] = {}
    for v in variants:
        if v == "module":
            inproc[v] = ModuleVariant()
        elif v == "module-json":
            inproc[v] = ModuleJsonVariant()
        elif v == "module-query":
            inproc[v] = ModuleQueryVariant()
        elif v == "module-gxx":
            inproc[v] = ModuleVariant(v, args.gxx_module)
        elif v == "module-serial":
            inproc[v] = ModuleSerialVariant()
        elif v == CEILING:
            inproc[v] = CeilingVariant()
        elif v == "sync":
            inproc[v] = SyncVariant()
        elif v == "websockets-sync":
            inproc[v] = ReferenceSyncVariant()
        elif v != "raw":
            inproc[v] = ReferenceVariant(v)
    raise_descriptor_limit(4096)

    started = time.monotonic()
    gateway = Gateway(args.gateway, args.gateway_threads)
    trials: list[dict[str, Any]] = []
    try:
        reply_bytes = check_all(variants, loops, inproc, gateway, args)
        print(f"{b.rounds} round(s) of workloads {', '.join(workloads)} for {', '.join(variants)}"
              f" ({'quick' if args.quick else 'full'} budgets, loops {', '.join(loops)}"
              f"{', memory on ' + memory_loop if '5' in workloads else ''})")
        for r in range(b.rounds):
            for wi, workload in enumerate(workloads):
                if workload in MEMORY_WORKLOADS and r >= b.memory_rounds:
                    continue
                planned = round_trials(workload, variants, loops, memory_loop)
                shift = (r + wi) % len(planned) if planned else 0
                for position, (name, loop) in enumerate(planned[shift:] + planned[:shift]):
                    figures = trial(name, loop, workload, inproc, gateway, b, reply_bytes, args)
                    trials.append({"round": r + 1, "order": position, "workload": workload, "variant": name,
                                   "loop": loop, "figures": figures})
            print(f"  round {r + 1}/{b.rounds} done ({time.monotonic() - started:.0f} s)", flush=True)
    finally:
        gateway.stop()

    s = summarize(trials, loops)
    print_table(s, variants)
    judged = targets(s, variants, workloads)
    if judged:
        print("\nTargets:")
        for j in judged:
            verdict = "n/a" if j.met is None else ("met" if j.met else "NOT MET")
            print(f"  {j.level:4}  {j.target:<58} {j.loop:<7} {verdict:>7}  {j.figure}")
        print("(ratios of medians; 'per round' is the median of the ratios within each round)")
    meta = {"date": time.strftime("%Y-%m-%d %H:%M"), "rounds": b.rounds, "memory_rounds": b.memory_rounds,
            "quick": args.quick, "loops": loops, "memory_loop": memory_loop, "cpus": os.cpu_count(), "python": platform.python_version(),
            "variants": variants, "workloads": workloads, "large_reply_bytes": reply_bytes,
            "sessions": b.sessions, "connections": CONNECTIONS, "seconds": round(time.monotonic() - started, 1),
            "load_average": os.getloadavg(), "module_source": module_source()}
    write_files(args.out, trials, s, variants, judged, meta)
    print(f"\nresults: {args.out / 'results.csv'} (medians), {args.out / 'trials.csv'} (every trial), "
          f"{args.out / 'targets.csv'}, chart {args.out / 'chart.png'}  [{meta['seconds']:.0f} s]")
    return 0


if __name__ == "__main__":
    sys.exit(main())
