"""What one round trip of workloads 1 and 2 costs a process: user-space instructions and allocations
(callgrind), and sleeps, each of which another thread must wake (voluntary context switches of
every thread of the process, read from /proc).

    .venv/bin/python bench/costs.py                        # the installed module, picows, the ceiling
    .venv/bin/python bench/costs.py --module before=path/to/__init__.abi3.so --module after=...

Each subject runs in a fresh process: one connection (workload 1), or 64 from one asyncio loop
(workload 2), each calling query_system_info() in sequence. It runs twice, with N and 2N round trips per connection, and
the figures are the differences divided by the round trips between them, so that start-up, connecting and the
interpreter's own work cancel out. Instructions count every thread of the process, the
workers' spinning included (the workers poll for up to 100 µs before they sleep); under
callgrind's serialised threads, that part is larger than on a real run. Sleeps are counted
without callgrind, in a real run.
"""

from __future__ import annotations

import argparse
import asyncio
import importlib
import os
import re
import subprocess
import sys
import tempfile
from pathlib import Path
from typing import Any

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent
sys.path.insert(0, str(HERE))

CONNECTIONS = 64


def sleeps() -> int:
    """Voluntary context switches of every thread of this process so far."""
    total = 0
    for task in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{task}/status") as f:
                for line in f:
                    if line.startswith("voluntary_ctxt_switches:"):
                        total += int(line.split()[1])
        except FileNotFoundError:
            pass  # a thread that ended meanwhile
    return total


def subject_connect(subject: str) -> Any:
    from run import TOKEN, load_module_file

    if subject == "picows":
        from reference_client import PicowsSession
        return lambda url: PicowsSession.connect(url, TOKEN)
    if subject.startswith("ceiling:"):
        where = subject.split(":", 1)[1]
        handoff = (importlib.import_module("halcyx_remote") if where == "installed"
                   else load_module_file(Path(where)))._handoff

        class Handoff:
            query_system_info = staticmethod(handoff)

        async def connect(url: str) -> Any:
            return Handoff()
        return connect
    module: Any
    if subject == "installed":
        import halcyx_remote as module
    else:
        module = load_module_file(Path(subject))
    return lambda url: module.connect(url, TOKEN)


async def child(subject: str, url: str, connections: int, per_connection: int) -> None:
    connect = subject_connect(subject)
    conns = [await connect(url) for _ in range(connections)]
    for c in conns:
        for _ in range(20):
            await c.query_system_info()

    async def worker(c: Any) -> None:
        for _ in range(per_connection):
            await c.query_system_info()

    before = sleeps()
    await asyncio.gather(*(worker(c) for c in conns))
    print(f"sleeps {sleeps() - before}", flush=True)
    for c in conns:
        close = getattr(c, "close", None)
        if close:
            await close()


def run_child(subject: str, url: str, connections: int, n: int, callgrind: bool) -> dict[str, int]:
    cmd = [sys.executable, __file__, "--child", subject, "--url", url, "--connections", str(connections),
           "--rounds", str(n)]
    out: dict[str, int] = {}
    with tempfile.TemporaryDirectory() as tmp:
        if callgrind:
            cmd = ["valgrind", "--tool=callgrind", f"--callgrind-out-file={tmp}/cg.out"] + cmd
        done = subprocess.run(cmd, capture_output=True, text=True, timeout=1800)
        if done.returncode != 0:
            raise SystemExit(f"{subject}: the child failed:\n{done.stderr[-3000:]}")
        out["sleeps"] = int(re.search(r"sleeps (\d+)", done.stdout).group(1))  # type: ignore[union-attr]
        if callgrind:
            annotated = subprocess.run(["callgrind_annotate", "--tree=caller", "--threshold=100", f"{tmp}/cg.out"],
                                       capture_output=True, text=True, check=True).stdout
            out["instructions"] = int(re.search(r"^([\d,]+).*PROGRAM TOTALS", annotated, re.M)
                                      .group(1).replace(",", ""))  # type: ignore[union-attr]
            out["malloc"] = calls_of(annotated, "malloc")
            out["pymalloc"] = calls_of(annotated, "PyObject_Malloc")
    return out


def calls_of(annotated: str, function: str) -> int:
    """Calls of `function`, summed over its callers in callgrind_annotate's caller tree."""
    total = 0
    callers: list[int] = []
    for line in annotated.splitlines():
        if " < " in line:
            m = re.search(r"\(([\d,]+)x\)", line)
            if m:
                callers.append(int(m.group(1).replace(",", "")))
        elif " * " in line:
            if re.search(rf"\*\s+\S*:{re.escape(function)} ", line + " "):
                total += sum(callers)
            callers = []
        else:
            callers = []
    return total


def main() -> int:
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--module", action="append", default=[],
                   help="NAME=PATH of a module build to measure (default: the installed module)")
    p.add_argument("--rounds", type=int, default=40, help="round trips per connection, N (default 40)")
    p.add_argument("--no-callgrind", action="store_true", help="sleeps only")
    p.add_argument("--gateway", type=Path, default=ROOT / "build-bench" / "halcyx_bench_gateway")
    p.add_argument("--connections", type=int, help=argparse.SUPPRESS)
    p.add_argument("--child")
    p.add_argument("--url")
    args = p.parse_args()
    if args.child:
        asyncio.run(child(args.child, args.url, args.connections, args.rounds))
        return 0

    from run import Gateway

    subjects = [tuple(m.split("=", 1)) for m in args.module] or [("module", "installed")]
    # The ceiling is the hand-off of the last module named.
    subjects += [("picows", "picows"), ("ceiling", "ceiling:" + subjects[-1][1])]
    gateway = Gateway(args.gateway, os.cpu_count() or 1)
    try:
        for connections, workload in ((1, "1"), (CONNECTIONS, "2")):
            # The same number of round trips in all for both workloads.
            n = args.rounds * CONNECTIONS // connections
            print(f"per round trip, workload {workload} ({connections} connection(s), {n} and {2 * n} round trips each)")
            print(f"{'subject':<12} {'instructions':>13} {'malloc':>8} {'pymalloc':>9} {'sleeps':>7}")
            for name, subject in subjects:
                figures: dict[str, float] = {}
                for tool in ([] if args.no_callgrind else [True]) + [False]:
                    one = run_child(subject, gateway.url, connections, n, tool)
                    two = run_child(subject, gateway.url, connections, 2 * n, tool)
                    for k in two:
                        if tool or k == "sleeps":
                            figures[k] = (two[k] - one[k]) / (connections * n)
                cells = [f"{figures[k]:,.0f}" if k in figures else "-" for k in ("instructions", "malloc", "pymalloc")]
                print(f"{name:<12} {cells[0]:>13} {cells[1]:>8} {cells[2]:>9} {figures['sleeps']:>7.2f}", flush=True)
    finally:
        gateway.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
