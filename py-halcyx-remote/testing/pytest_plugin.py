"""pytest plugin of halcyx_remote (registered by the package, so it is there wherever the
package is installed): a fresh gateway simulator per test.

- `halcyx_simulator`: a `Simulator` on the test's event loop, for asyncio tests; needs
  pytest-asyncio (the fixture is an asyncio fixture, so the test is one too).
- `halcyx_simulator_thread`: a `SimulatorThread`, for tests of blocking code.

Both listen on a free port of 127.0.0.1 with a secret of their own and are closed after
the test. Nothing is imported before a fixture is used, so the plugin costs nothing where
the testing extra is not installed.
"""

from __future__ import annotations

import secrets
from collections.abc import AsyncIterator, Iterator
from typing import TYPE_CHECKING

import pytest

if TYPE_CHECKING:
    from halcyx_remote.testing import Simulator, SimulatorThread


def _secret() -> str:
    return secrets.token_urlsafe(32)


@pytest.fixture
def halcyx_simulator_thread() -> Iterator[SimulatorThread]:
    """A gateway simulator on a thread of its own: `url`, `token()`, `state()` and the
    fault switches, callable from the test's thread."""
    from halcyx_remote.testing import SimulatorThread

    with SimulatorThread(secret=_secret()) as sim:
        yield sim


try:
    import pytest_asyncio
except ImportError:  # pragma: no cover - the blocking fixture still serves

    @pytest.fixture
    def halcyx_simulator() -> None:
        """Needs pytest-asyncio."""
        pytest.fail("the halcyx_simulator fixture needs pytest-asyncio (pip install pytest-asyncio)")

else:

    @pytest_asyncio.fixture
    async def halcyx_simulator() -> AsyncIterator[Simulator]:  # type: ignore[misc]
        """A gateway simulator on the test's event loop: `url`, `token()`, `state()` and
        the fault switches."""
        from halcyx_remote.testing import Simulator

        async with Simulator(secret=_secret()) as sim:
            yield sim
