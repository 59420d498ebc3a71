"""A fault-injecting TCP proxy on 127.0.0.1, put between the module and a test gateway.

Each accepted connection (a Link) is joined to a fresh connection to the target, and bytes are
forwarded both ways as they come. On command a link breaks:

- cut: an orderly close (FIN) of both sides,
- reset: an abortive close (SO_LINGER 0, so the peer gets an RST) of both sides,
- stall: nothing more is forwarded (both ways, or one). Up to HOLD bytes are still read and
  held (so an end of stream shows), then reading stops, so the sender's socket fills up and its
  writes block; resume() lets it all go.

A fault can also be armed to strike at a byte offset in one direction: "up" is module to
gateway, "down" gateway to module. The bytes before the offset are forwarded, the fault strikes,
and with a stall the rest is held. Armed on the proxy before connecting, a fault lands inside
the opening handshake; armed on a link once connected, inside the next request or reply frame.
"""

from __future__ import annotations

import asyncio
import socket
import struct
from dataclasses import dataclass

UP = "up"  # module -> gateway
DOWN = "down"  # gateway -> module
HOLD = 1 << 16
CUT = "cut"
RESET = "reset"
STALL = "stall"


@dataclass
class Trigger:
    direction: str
    after: int  # bytes of `direction` still to forward before the fault strikes
    action: str


class Link:
    """One proxied connection: the module's socket and the proxy's socket to the gateway."""

    def __init__(
        self,
        client: tuple[asyncio.StreamReader, asyncio.StreamWriter],
        upstream: tuple[asyncio.StreamReader, asyncio.StreamWriter],
        trigger: Trigger | None,
    ) -> None:
        self._readers = {UP: client[0], DOWN: upstream[0]}
        self._writers = {UP: upstream[1], DOWN: client[1]}  # where each direction is written
        self.trigger = trigger
        self.forwarded = {UP: 0, DOWN: 0}
        self.held = {UP: bytearray(), DOWN: bytearray()}
        self.stalled = {UP: False, DOWN: False}
        self._flowing = {UP: asyncio.Event(), DOWN: asyncio.Event()}
        for event in self._flowing.values():
            event.set()
        self.struck = asyncio.Event()  # an armed fault has struck
        self.client_closed = asyncio.Event()  # the module's side ended (EOF, error or our close)
        self.closed = False
        self._tasks = [asyncio.create_task(self._pump(d)) for d in (UP, DOWN)]

    def arm(self, direction: str, after: int, action: str) -> None:
        """The fault strikes once `after` more bytes of `direction` have been forwarded."""
        self.trigger = Trigger(direction, after, action)

    def cut(self) -> None:
        self._close(abort=False)

    def reset(self) -> None:
        for writer in self._writers.values():
            sock = writer.get_extra_info("socket")
            if sock is not None:
                try:
                    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                except OSError:
                    pass
        self._close(abort=True)

    def inject(self, direction: str, data: bytes) -> None:
        """Writes `data` in `direction`, as if the other end had sent it."""
        self._writers[direction].write(data)

    def stall(self, direction: str | None = None) -> None:
        for d in (UP, DOWN) if direction is None else (direction,):
            self.stalled[d] = True
            self._flowing[d].clear()

    async def resume(self) -> None:
        """Forwards what was held, then goes on forwarding."""
        for direction, held in self.held.items():
            # Written before any await, so nothing read meanwhile can overtake it.
            self.stalled[direction] = False
            self._flowing[direction].set()
            if held and not self.closed:
                self._writers[direction].write(bytes(held))
                self.forwarded[direction] += len(held)
            held.clear()
        for writer in self._writers.values():
            if not self.closed:
                await writer.drain()

    def _close(self, abort: bool) -> None:
        if self.closed:
            return
        self.closed = True
        for writer in self._writers.values():
            if abort:
                writer.transport.abort()
            else:
                writer.close()
        self.client_closed.set()

    async def _write(self, direction: str, data: bytes) -> None:
        writer = self._writers[direction]
        writer.write(data)
        await writer.drain()
        self.forwarded[direction] += len(data)

    async def _strike(self, action: str, direction: str, rest: bytes) -> None:
        self.trigger = None
        if action == STALL:
            self.stall(direction)
            self.held[direction] += rest
        else:
            # Let what was forwarded reach the socket first: an abort drops unsent bytes.
            writer = self._writers[direction]
            for _ in range(1000):
                if not writer.transport.get_write_buffer_size():
                    break
                await asyncio.sleep(0.001)
            self.cut() if action == CUT else self.reset()
        self.struck.set()

    async def _forward(self, direction: str, data: bytes) -> None:
        trigger = self.trigger
        if trigger is not None and trigger.direction == direction and not self.stalled[direction]:
            if len(data) >= trigger.after:
                head, rest = data[: trigger.after], data[trigger.after :]
                if head:
                    await self._write(direction, head)
                await self._strike(trigger.action, direction, rest)
                return
            trigger.after -= len(data)
        if self.stalled[direction]:
            self.held[direction] += data
            return
        await self._write(direction, data)

    async def _pump(self, direction: str) -> None:
        reader = self._readers[direction]
        try:
            while not self.closed:
                if len(self.held[direction]) >= HOLD:
                    await self._flowing[direction].wait()
                data = await reader.read(1 << 16)
                if not data:
                    break
                await self._forward(direction, data)
        except (ConnectionError, OSError):
            pass
        finally:
            if direction == UP:
                self.client_closed.set()
            if not any(self.stalled.values()):
                self._close(abort=False)

    async def aclose(self) -> None:
        self._close(abort=True)
        for task in self._tasks:
            task.cancel()
        await asyncio.gather(*self._tasks, return_exceptions=True)


class FaultProxy:
    """Listens on 127.0.0.1 and forwards each connection to `target_port`. `arm_next` arms a
    fault on every link accepted from then on, until `disarm`."""

    def __init__(self, target_port: int) -> None:
        self.target_port = target_port
        self.port = 0
        self.links: list[Link] = []
        self._armed: Trigger | None = None
        self._new: asyncio.Queue[Link] = asyncio.Queue()
        self._server: asyncio.Server | None = None

    @classmethod
    def to_url(cls, gateway_url: str) -> FaultProxy:
        """A proxy to the port of a ws://127.0.0.1:<port>/... URL."""
        return cls(int(gateway_url.split(":")[2].split("/")[0]))

    def url(self, path: str = "/gateway") -> str:
        return f"ws://127.0.0.1:{self.port}{path}"

    def arm_next(self, direction: str, after: int, action: str) -> None:
        self._armed = Trigger(direction, after, action)

    def disarm(self) -> None:
        self._armed = None

    async def link(self) -> Link:
        """The next link accepted."""
        return await self._new.get()

    async def __aenter__(self) -> FaultProxy:
        self._server = await asyncio.start_server(self._accept, "127.0.0.1", 0)
        self.port = self._server.sockets[0].getsockname()[1]
        return self

    async def __aexit__(self, *exc: object) -> None:
        assert self._server is not None
        self._server.close()
        await asyncio.gather(*(link.aclose() for link in self.links))
        await self._server.wait_closed()

    async def _accept(self, reader: asyncio.StreamReader, writer: asyncio.StreamWriter) -> None:
        try:
            upstream = await asyncio.open_connection("127.0.0.1", self.target_port)
        except OSError:
            writer.transport.abort()
            return
        for w in (writer, upstream[1]):
            sock = w.get_extra_info("socket")
            if sock is not None:
                sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        armed = self._armed
        trigger = None if armed is None else Trigger(armed.direction, armed.after, armed.action)
        link = Link((reader, writer), upstream, trigger)
        self.links.append(link)
        self._new.put_nowait(link)
