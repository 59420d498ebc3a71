"""Fixtures of the module's tests: a scriptable gateway, a connection to it, and a loop that
fails the test on exceptions nobody handled. Tests marked `both_apis` run twice: with the
asyncio API's connection and with halcyx_remote.sync's, called from threads."""

from __future__ import annotations

import asyncio
import gc
import sys
import threading
from collections.abc import AsyncIterator, Callable
from pathlib import Path
from typing import Any

import pytest
import pytest_asyncio

sys.path.insert(0, str(Path(__file__).resolve().parent))

import halcyx_remote  # noqa: E402
import halcyx_remote.sync  # noqa: E402
from faultproxy import FaultProxy  # noqa: E402
from gateway import TOKEN, Gateway, Session  # noqa: E402


@pytest_asyncio.fixture
async def strict_loop() -> AsyncIterator[asyncio.AbstractEventLoop]:
    """The test's loop; the test fails if an exception reached the loop's exception handler or
    was reported as unraisable (a completion the module could not deliver, say)."""
    loop = asyncio.get_running_loop()
    unhandled: list[Any] = []
    loop.set_exception_handler(lambda _loop, context: unhandled.append(context))
    previous_hook = sys.unraisablehook
    sys.unraisablehook = lambda u: unhandled.append(f"unraisable {u.exc_type.__name__}: {u.exc_value}")
    try:
        yield loop
        gc.collect()
        await asyncio.sleep(0)
    finally:
        sys.unraisablehook = previous_hook
        loop.set_exception_handler(None)
    assert not unhandled, unhandled


@pytest_asyncio.fixture
async def gateway(strict_loop: asyncio.AbstractEventLoop) -> AsyncIterator[Gateway]:
    async with Gateway() as gw:
        yield gw


def pytest_configure(config: pytest.Config) -> None:
    config.addinivalue_line("markers", "both_apis: run with the asyncio connection and with halcyx_remote.sync's")


def pytest_generate_tests(metafunc: pytest.Metafunc) -> None:
    if metafunc.definition.get_closest_marker("both_apis") and "api" in metafunc.fixturenames:
        metafunc.parametrize("api", ["asyncio", "sync"], indirect=True)


@pytest.fixture
def api(request: pytest.FixtureRequest) -> str:
    """Which API `conn` uses: "asyncio" unless the test is marked both_apis."""
    return getattr(request, "param", "asyncio")


async def run_python(script: str, *args: str, limit: float) -> tuple[int, str, str]:
    """Runs `python -c script args` in a fresh interpreter: exit code, output and errors. Fails
    the test, the process killed, if it has not ended within `limit` seconds (a crash or a hang
    in the child then shows as a failure, not as a stuck test run)."""
    proc = await asyncio.create_subprocess_exec(
        sys.executable, "-c", script, *args, stdout=asyncio.subprocess.PIPE, stderr=asyncio.subprocess.PIPE
    )
    try:
        out, err = await asyncio.wait_for(proc.communicate(), limit)
    except asyncio.TimeoutError:
        proc.kill()
        await proc.wait()
        pytest.fail(f"the child process did not end within {limit}s")
    assert proc.returncode is not None
    return proc.returncode, out.decode(), err.decode()


def in_thread(function: Callable[..., Any], *args: Any, **kwargs: Any) -> asyncio.Future[Any]:
    """Runs a blocking call in a thread of its own; its outcome completes a future of the
    running loop (which keeps serving the gateway meanwhile)."""
    loop = asyncio.get_running_loop()
    future: asyncio.Future[Any] = loop.create_future()

    def settle(value: Any, error: BaseException | None) -> None:
        if future.cancelled():
            return
        if error is not None:
            future.set_exception(error)
        else:
            future.set_result(value)

    def run() -> None:
        try:
            value, error = function(*args, **kwargs), None
        except BaseException as e:  # noqa: BLE001 - handed to the future as it is
            value, error = None, e
        loop.call_soon_threadsafe(settle, value, error)

    threading.Thread(target=run, daemon=True).start()
    return future


class InThreads:
    """A halcyx_remote.sync connection seen through the asyncio API's calling convention: each
    call runs in a thread and returns a future of the test's loop.

    Each call is first made on the loop's own thread, where it must refuse to block with
    RuntimeError once its arguments are bound: so argument errors, and the JSON errors the
    asyncio API raises at the call, are raised at the call here too."""

    def __init__(self, blocking: halcyx_remote.sync.Halcyx) -> None:
        self.blocking = blocking

    def __getattr__(self, name: str) -> Callable[..., asyncio.Future[Any]]:
        method = getattr(self.blocking, name)

        def call(*args: Any, **kwargs: Any) -> asyncio.Future[Any]:
            try:
                method(*args, **kwargs)
            except RuntimeError as e:
                assert "asyncio API" in str(e), e
            else:
                raise AssertionError(f"sync {name} ran on the event loop's thread")
            return in_thread(method, *args, **kwargs)

        return call


@pytest_asyncio.fixture
async def proxy(gateway: Gateway) -> AsyncIterator[FaultProxy]:
    """A proxy in front of the gateway whose links a test can stall, cut or slow."""
    async with FaultProxy.to_url(gateway.url) as p:
        yield p


@pytest_asyncio.fixture
async def conn(gateway: Gateway, api: str) -> Any:
    """A connection to the gateway, made with TOKEN and no description."""
    if api == "sync":
        return InThreads(await in_thread(halcyx_remote.sync.connect, gateway.url, TOKEN))
    return await halcyx_remote.connect(gateway.url, TOKEN)


@pytest_asyncio.fixture
async def session(gateway: Gateway, conn: halcyx_remote.Halcyx) -> Session:
    """The gateway's side of `conn`."""
    return await gateway.session()
