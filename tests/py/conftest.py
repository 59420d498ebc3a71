"""Fixtures of the module's tests: a scriptable gateway, a connection to it, and a loop that
fails the test on exceptions nobody handled."""

from __future__ import annotations

import asyncio
import gc
import sys
from collections.abc import AsyncIterator
from pathlib import Path
from typing import Any

import pytest_asyncio

sys.path.insert(0, str(Path(__file__).resolve().parent))

import halcyx_remote  # noqa: E402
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


@pytest_asyncio.fixture
async def conn(gateway: Gateway) -> halcyx_remote.Halcyx:
    """A connection to the gateway, made with TOKEN and no description."""
    return await halcyx_remote.connect(gateway.url, TOKEN)


@pytest_asyncio.fixture
async def session(gateway: Gateway, conn: halcyx_remote.Halcyx) -> Session:
    """The gateway's side of `conn`."""
    return await gateway.session()
