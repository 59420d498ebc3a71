"""One connection's session over time: how it ends, the error texts callers see, one request
at a time under the connection's lock, cancellation, use from several loops, and logging."""

from __future__ import annotations

import asyncio
import gc
import logging
import re
import sys
import threading
from collections.abc import Awaitable, Callable
from typing import Any

import pytest

import halcyx_remote
from gateway import TOKEN, Gateway, Request, Session, reply_text

pytestmark = [pytest.mark.asyncio, pytest.mark.timeout(10), pytest.mark.every_python]

CLIENT_LOGGER = "halcyx_remote.client"
TRACE = 5
NO_RESPONSE = "unknown: no response"
QUEUE_CLOSED = "message sending error, reason: send failed because receiver is gone"
SCRIPT = {"manuallyTriggerScript": {"script": {"status": "RUNNING"}}}


async def _failure(future: Awaitable[Any]) -> str:
    with pytest.raises(halcyx_remote.HalcyxError) as raised:
        await future
    return str(raised.value)


async def _reply_unknown_id(session: Session, request: Request) -> None:
    await session.reply(request.id + 100, {"data": 1})


async def _drop(session: Session, request: Request) -> None:
    session.drop()


@pytest.mark.parametrize(
    ("end", "warning"),
    [
        pytest.param(lambda s, r: s.close(1000, "bye"), 'Decode("got close frame, reason: bye")', id="close-with-reason"),
        pytest.param(lambda s, r: s.close(1001, ""), 'Decode("got close frame, reason: ")', id="close-empty-reason"),
        pytest.param(
            lambda s, r: s.close(None), 'Decode("got close frame, reason: (unknown reason)")', id="close-without-frame"
        ),
        pytest.param(lambda s, r: s.send(b"\x00\x01"), 'Decode("binary messages not yet supported")', id="binary"),
        pytest.param(
            lambda s, r: s.send("not json"), re.compile(r'Decode\("message decode error, reason: .+ at line 1 column \d+"\)'),
            id="garbage",
        ),
        pytest.param(
            lambda s, r: s.send('{"type":"graphql","request_id":%d}' % r.id),
            re.compile(r'Decode\("message decode error, reason: .+"\)'),
            id="outbound-tag",
        ),
        pytest.param(
            lambda s, r: s.send('{"type":"graphql_response","request_id":-1}'),
            re.compile(r'Decode\("message decode error, reason: .+"\)'),
            id="negative-id",
        ),
        pytest.param(_reply_unknown_id, 'Decode("Received message for unknown request")', id="unknown-id"),
        pytest.param(_drop, re.compile(r'Decode\(".+"\)'), id="tcp-dropped"),
    ],
)
async def test_session_end_fails_the_waiting_request_then_every_later_one(
    conn: halcyx_remote.Halcyx,
    session: Session,
    caplog: pytest.LogCaptureFixture,
    end: Callable[[Session, Request], Awaitable[None]],
    warning: str | re.Pattern[str],
) -> None:
    waiting = conn.query_system_info()
    await end(session, await session.request())
    assert await _failure(waiting) == NO_RESPONSE
    # The session is gone for good: each later call is tried anew and fails to queue.
    assert await _failure(conn.query("{ a }")) == QUEUE_CLOSED
    assert await _failure(conn.post_message("c", "1")) == QUEUE_CLOSED
    await session.ended.wait()
    warnings = [r.getMessage() for r in caplog.records if r.name == CLIENT_LOGGER and r.levelno == logging.WARNING]
    prefix = "message handler error, shutting down: "
    assert len(warnings) == 1 and warnings[0].startswith(prefix), warnings
    if isinstance(warning, str):
        assert warnings[0] == prefix + warning
    else:
        assert warning.fullmatch(warnings[0][len(prefix):]), warnings


async def test_second_reply_for_an_answered_id_ends_the_session(conn: halcyx_remote.Halcyx, session: Session) -> None:
    first = conn.query("{ a }")
    await session.reply((await session.request()).id, {"data": 1})
    assert await first == '{"data":1,"errors":null}'
    waiting = conn.query("{ b }")
    await session.request()
    await session.reply(0, {"data": 2})
    assert await _failure(waiting) == NO_RESPONSE
    assert await _failure(conn.query("{ c }")) == QUEUE_CLOSED


@pytest.mark.parametrize("control", ["ping", "pong"])
async def test_control_frames_change_nothing(conn: halcyx_remote.Halcyx, session: Session, control: str) -> None:
    future = conn.query("{ a }")
    request = await session.request()
    await getattr(session.ws, control)(b"hello")
    await session.reply(request.id, {"data": 1})
    assert await future == '{"data":1,"errors":null}'
    later = conn.query("{ b }")
    await session.answer(2)
    assert await later == '{"data":2,"errors":null}'


@pytest.mark.parametrize(
    ("errors", "text"),
    [
        pytest.param([], "[]", id="empty"),
        pytest.param(
            [{"message": "Cannot query field", "locations": [{"line": 1, "column": 9}]}],
            '[Error { message: "Cannot query field", locations: Some([Location { line: 1, column: 9 }]), '
            "path: None, extensions: None }]",
            id="location",
        ),
        pytest.param(
            [{"message": 'q"b\\s\nn\rr\tt\x00z\x01\x7f é😀'}],
            '[Error { message: "q\\"b\\\\s\\nn\\rr\\tt\\0z\\u{1}\\u{7f} é😀", locations: None, path: None, '
            "extensions: None }]",
            id="quoting",
        ),
        pytest.param(
            [
                {"message": "a", "path": ["system", 0, "1", -2], "locations": [{"line": -1, "column": 0}, {"line": 3, "column": 4}]},
                {"message": "b", "locations": []},
            ],
            '[Error { message: "a", locations: Some([Location { line: -1, column: 0 }, Location { line: 3, column: 4 }]), '
            'path: Some([Key("system"), Index(0), Key("1"), Index(-2)]), extensions: None }, '
            'Error { message: "b", locations: Some([]), path: None, extensions: None }]',
            id="two-errors-with-paths",
        ),
        pytest.param(
            [{"message": "x", "extensions": {"detail": {"z": [None, True, False], "a": 1.5e3, "m": -7, "s": "v\"", "o": {}}}}],
            '[Error { message: "x", locations: None, path: None, extensions: Some({"detail": Object {'
            '"a": Number(1500.0), "m": Number(-7), "o": Object {}, "s": String("v\\""), '
            '"z": Array [Null, Bool(true), Bool(false)]}}) }]',
            id="extension-values",
        ),
    ],
)
async def test_graphql_errors_of_typed_operations_are_shown_in_debug_form(
    conn: halcyx_remote.Halcyx, session: Session, errors: list[dict[str, Any]], text: str
) -> None:
    future = conn.play_sequence("/p")
    await session.answer({"playSequence": {"id": "seq"}}, errors=errors)
    assert await _failure(future) == "GraphQL errors: " + text


@pytest.mark.parametrize(
    "bad_error",
    [
        pytest.param({"locations": [{"line": 1, "column": 1}]}, id="message-missing"),
        pytest.param({"message": "m", "path": [1.5]}, id="path-fraction"),
        pytest.param({"message": "m", "path": [4294967296]}, id="path-index-too-big"),
        pytest.param({"message": "m", "locations": [{"line": "1", "column": 1}]}, id="line-string"),
    ],
)
async def test_undecodable_graphql_errors_end_the_session(
    conn: halcyx_remote.Halcyx, session: Session, bad_error: dict[str, Any]
) -> None:
    future = conn.query("{ a }")
    await session.answer(None, errors=[bad_error])
    assert await _failure(future) == NO_RESPONSE
    assert await _failure(conn.query("{ b }")) == QUEUE_CLOSED


async def test_operations_of_one_connection_run_one_at_a_time(conn: halcyx_remote.Halcyx, session: Session) -> None:
    first, second = conn.start_script("/a"), conn.start_script("/b")
    one = await session.request()
    await asyncio.sleep(0.05)  # room for a wrongly overlapping second request to show up
    await session.reply(one.id, {"data": SCRIPT})
    two = await session.request()
    await session.reply(two.id, {"data": SCRIPT})
    await asyncio.gather(first, second)
    assert session.events == [("request", 0), ("reply", 0), ("request", 1), ("reply", 1)]
    paths = {r.envelope["variable_values"]["input"]["path"] for r in (one, two)}
    assert paths == {"/a", "/b"}


@pytest.mark.parametrize(
    "call",
    [
        lambda c: c.query("{ a }"),
        lambda c: c.query_system_info(),
        lambda c: c.start_script("/s"),
        lambda c: c.stop_script("/s"),
        lambda c: c.post_message("c", "1"),
        lambda c: c.play_sequence("/p"),
    ],
    ids=["query", "query_system_info", "start_script", "stop_script", "post_message", "play_sequence"],
)
async def test_calls_return_a_future_of_the_running_loop_and_work_before_it_is_awaited(
    conn: halcyx_remote.Halcyx, session: Session, call: Callable[[halcyx_remote.Halcyx], Any]
) -> None:
    future = call(conn)
    assert isinstance(future, asyncio.Future) and future.get_loop() is asyncio.get_running_loop()
    request = await session.request()  # sent although nobody awaits the future
    await session.reply(request.id, error="stop")
    while not future.done():
        await asyncio.sleep(0.01)
    assert isinstance(future.exception(), halcyx_remote.HalcyxError)


async def test_operations_keep_the_session_alive_after_the_object_is_gone(gateway: Gateway) -> None:
    conn = await halcyx_remote.connect(gateway.url, TOKEN)
    session = await gateway.session()
    future = conn.query("{ a }")
    del conn
    gc.collect()
    request = await session.request()
    assert not session.ended.is_set()
    await session.reply(request.id, {"data": 1})
    assert await future == '{"data":1,"errors":null}'
    # The last operation was the last owner: the session closes once it has ended.
    await session.ended.wait()


async def test_connections_do_not_wait_for_each_other(gateway: Gateway, conn: halcyx_remote.Halcyx, session: Session) -> None:
    other = await halcyx_remote.connect(gateway.url, TOKEN)
    other_session = await gateway.session()
    slow = conn.query("{ slow }")
    await session.request()
    fast = other.query("{ fast }")
    await other_session.answer("fast")
    assert await fast == '{"data":"fast","errors":null}'
    assert not slow.done()
    await session.reply(0, {"data": "slow"})
    assert await slow == '{"data":"slow","errors":null}'


async def _await(future: Awaitable[Any]) -> Any:
    return await future


async def _cancel(future: asyncio.Future[Any]) -> None:
    """Cancels and lets the loop run the future's done-callbacks, so the work has been told."""
    future.cancel()
    await asyncio.sleep(0)


@pytest.mark.parametrize("via_task", [False, True], ids=["future", "awaiting-task"])
@pytest.mark.parametrize("late_reply", ["before-next-reply", "after-next-reply"])
async def test_cancelling_the_holder_frees_the_lock_and_its_late_reply_is_dropped(
    conn: halcyx_remote.Halcyx, session: Session, caplog: pytest.LogCaptureFixture, via_task: bool, late_reply: str
) -> None:
    caplog.set_level(logging.DEBUG, logger=CLIENT_LOGGER)
    holder = conn.start_script("/a")
    held = await session.request()
    queued = conn.play_sequence("/b")
    if via_task:
        task = asyncio.create_task(_await(holder))
        await asyncio.sleep(0)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
    else:
        holder.cancel()
        with pytest.raises(asyncio.CancelledError):
            await holder
    assert holder.cancelled()
    nxt = await session.request()  # the queued operation got the lock without any reply
    assert (held.id, nxt.id) == (0, 1)
    assert nxt.envelope["variable_values"] == {"input": {"projectPath": "/b"}}
    if late_reply == "before-next-reply":
        await session.reply(held.id, {"data": SCRIPT})
    await session.reply(nxt.id, {"data": {"playSequence": {"id": "seq-b"}}})
    if late_reply == "after-next-reply":
        await session.reply(held.id, {"data": SCRIPT})
    assert (await queued).id == "seq-b"
    # The session is still sound.
    later = conn.query("{ c }")
    await session.answer(3)
    assert await later == '{"data":3,"errors":null}'
    messages = [r.getMessage() for r in caplog.records if r.name == CLIENT_LOGGER]
    assert "Discarding reply for request 0: its caller is gone" in messages
    assert not [r for r in caplog.records if r.levelno >= logging.WARNING]


async def test_cancelled_waiter_gives_up_its_place_and_sends_nothing(
    conn: halcyx_remote.Halcyx, session: Session
) -> None:
    holder = conn.start_script("/a")
    await session.request()
    gone, kept = conn.start_script("/gone"), conn.start_script("/kept")
    await _cancel(gone)
    await session.reply(0, {"data": SCRIPT})
    await holder
    nxt = await session.request()
    assert (nxt.id, nxt.envelope["variable_values"]["input"]["path"]) == (1, "/kept")
    await session.reply(1, {"data": SCRIPT})
    await kept
    after = conn.query("{ a }")
    assert (await session.request()).id == 2
    await session.reply(2, {})
    await after
    assert gone.cancelled()


async def test_two_loops_in_two_threads_share_one_connection(conn: halcyx_remote.Halcyx, session: Session) -> None:
    session.responder = lambda r: reply_text(r.id, {"data": r.envelope["document"]})
    errors: list[BaseException] = []

    def worker(tag: str) -> list[tuple[str, str]]:
        async def run() -> list[tuple[str, str]]:
            documents = [f"{{ {tag}{i} }}" for i in range(4)]
            first = await conn.query(documents[0])  # one by one, then several at once
            rest = await asyncio.gather(*(conn.query(d) for d in documents[1:]))
            return list(zip(documents, [first, *rest]))

        try:
            return asyncio.run(run())
        except BaseException as e:
            errors.append(e)
            raise

    results = await asyncio.gather(asyncio.to_thread(worker, "a"), asyncio.to_thread(worker, "b"))
    assert not errors
    for pairs in results:
        for document, text in pairs:
            assert text == '{"data":"%s","errors":null}' % document
    assert sorted(r.id for r in session.requests) == list(range(8))


async def test_a_level_changed_between_calls_applies_to_the_next_call(
    gateway: Gateway, caplog: pytest.LogCaptureFixture
) -> None:
    # Whichever way the level changes (on the logger, on a parent, or logging.disable), the next
    # call sees it: trace records appear and disappear accordingly.
    conn = await halcyx_remote.connect(gateway.url, TOKEN)
    session = await gateway.session()

    async def traced(document: str) -> bool:
        before = len(caplog.records)
        future = conn.query(document)
        await session.reply((await session.request()).id, {"data": None})
        await future
        return any(r.levelno == TRACE for r in caplog.records[before:])

    parent = logging.getLogger("halcyx_remote")
    caplog.set_level(logging.WARNING, logger=CLIENT_LOGGER)
    assert not await traced("{ a }")
    caplog.set_level(1, logger=CLIENT_LOGGER)
    assert await traced("{ b }")
    caplog.set_level(logging.NOTSET, logger=CLIENT_LOGGER)
    parent_level = parent.level
    try:
        parent.setLevel(logging.ERROR)
        assert not await traced("{ c }")
        parent.setLevel(1)
        assert await traced("{ d }")
        logging.disable(logging.CRITICAL)
        assert not await traced("{ e }")
    finally:
        logging.disable(logging.NOTSET)
        parent.setLevel(parent_level)


async def test_records_go_to_python_logging_and_never_hold_the_token(
    gateway: Gateway, caplog: pytest.LogCaptureFixture
) -> None:
    caplog.set_level(1, logger=CLIENT_LOGGER)
    assert any(isinstance(h, logging.NullHandler) for h in logging.getLogger("halcyx_remote").handlers)
    conn = await halcyx_remote.connect(gateway.url, TOKEN, "bench rig")
    session = await gateway.session()
    calls = [
        (conn.query("{ a }", '{"token":"t"}'), {"data": {"a": 1}, "extensions": {"k": [1]}}),
        (conn.query_system_info(), {"data": {"system": {"serial": "S", "version": "V"}}}),
        (conn.post_message("c", '{"m":1}'), {"data": None}),
    ]
    for future, body in calls:
        await session.reply((await session.request()).id, body)
        await future
    cancelled = conn.start_script("/s")
    await session.request()
    await _cancel(cancelled)
    # The next request goes out only once the cancelled call has let go of the lock, and with it
    # of its reply: only then is the reply to request 3 late for certain.
    failing = conn.play_sequence("/p")
    following = await session.request()
    await session.reply(3, {"data": SCRIPT})
    await session.reply(following.id, error="denied")
    assert await _failure(failing) == "denied"
    waiting = conn.query("{ z }")
    await session.request()
    await session.close(1000, "bye")
    assert await _failure(waiting) == NO_RESPONSE

    records = [r for r in caplog.records if r.name.startswith("halcyx_remote")]
    assert {r.name for r in records} == {CLIENT_LOGGER}
    assert {getattr(r, "target", None) for r in records} == {"halcyx_remote::client"}
    assert {r.levelno for r in records} == {TRACE, logging.DEBUG, logging.WARNING}
    texts = [r.getMessage() for r in records]
    secret = TOKEN.split(".")[-1]
    assert not [t for t in texts if TOKEN in t or secret in t]
    sent = [t for t in texts if t.startswith("Sending message: ")]
    assert len(sent) == 6
    assert sent[0] == (
        'Sending message: Text("{\\"type\\":\\"graphql\\",\\"auth_token\\":\\"<redacted>\\",\\"request_id\\":0,'
        '\\"document\\":\\"{ a }\\",\\"variable_values\\":{\\"token\\":\\"t\\"}}")'
    )
    received = [t for t in texts if t.startswith("Received message: ")]
    assert len(received) == 6 and received[-1] == 'Received message: Ok(Close(Some(CloseFrame { reason: "bye" })))'
    assert texts.count("GraphQL response") == 5
    assert "  request id: 4" in texts and "  data: None" in texts
    assert (
        '  data: Some(Response { data: Some(Object {"a": Number(1)}), errors: None, extensions: Some({"k": Array [Number(1)]}) })'
        in texts
    )
    assert "Discarding reply for request 3: its caller is gone" in texts
    assert 'message handler error, shutting down: Decode("got close frame, reason: bye")' in texts


@pytest.mark.parametrize("cancelled", [False, True], ids=["pending", "cancelled"])
async def test_outcome_for_a_loop_that_closed_is_reported_only_if_someone_waited(
    conn: halcyx_remote.Halcyx, session: Session, monkeypatch: pytest.MonkeyPatch, cancelled: bool
) -> None:
    reported: list[str] = []
    monkeypatch.setattr(sys, "unraisablehook", lambda u: reported.append(str(u.exc_value)))

    sent = threading.Event()

    def call_then_close_the_loop() -> asyncio.Future[str]:
        loop = asyncio.new_event_loop()
        future: asyncio.Future[str] = loop.run_until_complete(_make(lambda: conn.query("{ late }")))
        loop.run_until_complete(asyncio.to_thread(sent.wait, 30))  # the request is on its way
        if cancelled:
            future.cancel()  # the loop closes before it could tell the work
        loop.close()  # which cancels the work: its reply will be discarded
        return future

    closing = asyncio.ensure_future(asyncio.to_thread(call_then_close_the_loop))
    late = await session.request()
    sent.set()
    await closing
    await session.reply(late.id, {"data": 1})
    # Once the connection serves the next call, the first one's outcome has been handed over.
    follow_up = conn.query("{ next }")
    await session.reply((await session.request()).id, {"data": 2})
    await follow_up
    # A call from a loop the module has not met makes it drop the queues of closed loops.
    await asyncio.to_thread(lambda: asyncio.run(_make(lambda: conn.query("{ other }").cancel())))
    expected = [] if cancelled else ["halcyx_remote: the event loop closed before the outcome could be delivered"]
    assert reported == expected


async def _make(call: Callable[[], Any]) -> Any:
    return call()
