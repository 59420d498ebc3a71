"""Halcyx.query_data: variables written from Python objects, the reply's data made into Python
objects, what is refused at the call, and how replies with errors fail."""

from __future__ import annotations

import asyncio
import collections
import decimal
import json
import math
import textwrap
import types
from collections.abc import AsyncIterator
from typing import Any

import pytest
import pytest_asyncio
from websockets.asyncio.server import ServerConnection, serve
from websockets.exceptions import ConnectionClosed

import halcyx_remote
from conftest import run_python
from gateway import Raw, Request, Session, envelope, reply_text

pytestmark = [pytest.mark.asyncio, pytest.mark.timeout(20)]

# How deep a JSON text the module reads may nest; a reply's data sits two levels down.
DEPTH = 128


def echo(request: Request) -> str:
    """Answers with the request's variables as the response's data."""
    return reply_text(request.id, {"data": request.envelope["variable_values"]})


def nested(depth: int, leaf: Any = 0) -> Any:
    value = leaf
    for _ in range(depth):
        value = [value]
    return value


def same(a: Any, b: Any) -> bool:
    """Equal, and of the same types all the way down (1 is not 1.0, nor True), -0.0 kept."""
    if type(a) is not type(b):
        return False
    if isinstance(a, dict):
        return list(a) == list(b) and all(same(a[k], b[k]) for k in a)
    if isinstance(a, list):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if isinstance(a, float):
        return a == b and math.copysign(1, a) == math.copysign(1, b)
    return bool(a == b)


# Values sent as a variable and echoed back: what arrives is what was sent (tuples come back as
# lists; members in the order the text gives them, which the module writes sorted).
ROUND_TRIPS = [
    pytest.param({"n": None, "t": True, "f": False}, id="literals"),
    pytest.param({"i": [0, 1, -1, 2**63 - 1, -(2**63), 2**64 - 1]}, id="integers-at-64-bits"),
    pytest.param({"x": [0.1, -2.5, 1e-7, 5e-324, 1.7976931348623157e308, 1e16, 123456789.125, -0.0, 3.0]}, id="floats"),
    pytest.param({"s": ["", "é", "日本", "😀", "\u2028\u2029", "\x00\x01\x1f\x7f", '"\\/\b\f\n\r\t']}, id="strings-and-escapes"),
    pytest.param({"é😀": {"\x00": 1, '"': 2}}, id="keys-needing-escapes"),
    pytest.param({"a": [], "b": {}, "c": [[], [{}]], "d": {"e": {"f": [1, {"g": None}]}}}, id="containers"),
    pytest.param({"t": (1, ("x", None))}, id="tuples-as-lists"),
    pytest.param({"deep": nested(DEPTH - 3)}, id="deepest-reply"),
]


@pytest.mark.both_apis
@pytest.mark.parametrize("variables", ROUND_TRIPS)
async def test_values_round_trip_through_the_gateway(conn: Any, session: Session, variables: dict[str, Any]) -> None:
    session.responder = echo
    data = await conn.query_data("{ echo }", variables)
    expected = json.loads(json.dumps(variables, sort_keys=True))
    assert same(data, expected), (data, expected)
    # Written as query writes the same variables given as JSON text: sorted, compact, the same
    # escapes and shortest floats.
    await conn.query("{ echo }", json.dumps(variables))
    first, second = (r.text for r in session.requests)
    assert first == second.replace('"request_id":1,', '"request_id":0,', 1)
    assert same(json.loads(first)["variable_values"], expected)


async def test_other_mappings_are_written_like_dicts(conn: Any, session: Session) -> None:
    session.responder = echo
    variables = types.MappingProxyType({"b": collections.OrderedDict([("z", 1), ("y", 2)]), "a": (3,)})
    assert await conn.query_data("{ echo }", variables) == {"a": [3], "b": {"y": 2, "z": 1}}
    assert session.requests[0].text == envelope(0, "{ echo }", Raw('{"a":[3],"b":{"y":2,"z":1}}'))


@pytest.mark.both_apis
@pytest.mark.parametrize(
    ("data", "expected"),
    [
        pytest.param('{"b":1,"a":2,"c":{"z":1,"y":2}}', {"b": 1, "a": 2, "c": {"z": 1, "y": 2}}, id="members-in-order-sent"),
        pytest.param('{"k":1,"j":0,"k":2}', {"k": 2, "j": 0}, id="repeated-key-later-wins"),
        pytest.param(
            '[18446744073709551616,-9223372036854775809,' + "9" * 400 + ",-" + "1" * 400 + "]",
            [2**64, -(2**63) - 1, int("9" * 400), -int("1" * 400)],
            id="integers-beyond-64-bits-exact",
        ),
        pytest.param("[1.0,1e2,-0,-0.0,0.30000000000000004,2.5E-3]", [1.0, 100.0, -0.0, -0.0, 0.30000000000000004, 0.0025],
                     id="floats"),
        pytest.param(r'"\u00e9\ud83d\ude00\u0000\/\"\\"', 'é😀\x00/"\\', id="escapes"),
        pytest.param('"日本 ☃"', "日本 ☃", id="non-ascii"),
        pytest.param('{"a":[{"k":1},{"k":2}],"b":[{"k":3}]}', {"a": [{"k": 1}, {"k": 2}], "b": [{"k": 3}]}, id="shared-keys"),
        pytest.param("0", 0, id="scalar"),
        pytest.param(json.dumps(nested(DEPTH - 2)), nested(DEPTH - 2), id="deepest"),
    ],
)
async def test_reply_data_as_python_objects(conn: Any, session: Session, data: str, expected: Any) -> None:
    future = conn.query_data("{ a }")
    request = await session.request()
    await session.send('{"type":"graphql_response","request_id":%d,"data":{"data":%s}}' % (request.id, data))
    assert same(await future, expected)


async def test_data_nested_past_the_limit_fails_the_call(conn: Any, session: Session) -> None:
    # As for query: a reply the reader refuses ends the session, and the call with it.
    future = conn.query_data("{ a }")
    await session.request()
    await session.send('{"type":"graphql_response","request_id":0,"data":{"data":%s}}' % json.dumps(nested(DEPTH - 1)))
    with pytest.raises(halcyx_remote.HalcyxError, match="^unknown: no response$") as raised:
        await future
    assert raised.value.kind == "no_response"


async def test_variables_at_the_nesting_limit_are_sent(conn: Any, session: Session) -> None:
    variables = {"v": nested(DEPTH - 1)}
    future = conn.query_data("{ a }", variables)
    assert (await session.request()).text == envelope(0, "{ a }", variables)
    await session.reply(0, {"data": 1})
    assert await future == 1


class Opaque:
    pass


SELF_CONTAINING: list[Any] = []
SELF_CONTAINING.append(SELF_CONTAINING)


@pytest.mark.both_apis
@pytest.mark.parametrize(
    ("variables", "error", "message"),
    [
        pytest.param({"cue": [1, 2, decimal.Decimal(1)]}, TypeError, "variables['cue'][2]: Decimal is not JSON-compatible", id="decimal"),
        pytest.param({"a": {"b": {1: 2}}}, TypeError, "variables['a']['b']: keys must be str, not int", id="int-key"),
        pytest.param({None: 1}, TypeError, "variables: keys must be str, not NoneType", id="none-key"),
        pytest.param({"s": {1, 2}}, TypeError, "variables['s']: set is not JSON-compatible", id="set"),
        pytest.param({"b": b"x"}, TypeError, "variables['b']: bytes is not JSON-compatible", id="bytes"),
        pytest.param({"o": [Opaque()]}, TypeError, "variables['o'][0]: Opaque is not JSON-compatible", id="object"),
        pytest.param({"s": "a\ud800"}, TypeError, "variables['s']: str with lone surrogates cannot be sent", id="surrogate"),
        pytest.param({"\udfff": 1}, TypeError, "variables: str with lone surrogates cannot be sent", id="surrogate-key"),
        pytest.param({"x": [math.nan]}, ValueError, "variables['x'][0]: NaN is not JSON-compatible", id="nan"),
        pytest.param({"x": math.inf}, ValueError, "variables['x']: infinity is not JSON-compatible", id="inf"),
        pytest.param({"x": -math.inf}, ValueError, "variables['x']: infinity is not JSON-compatible", id="-inf"),
        pytest.param({"n": 2**64}, ValueError, "variables['n']: int outside 64 bits cannot be sent", id="2**64"),
        pytest.param({"n": -(2**63) - 1}, ValueError, "variables['n']: int outside 64 bits cannot be sent", id="-2**63-1"),
        pytest.param({"v": nested(DEPTH)}, ValueError, f"variables: nested deeper than {DEPTH} levels", id="too-deep"),
        pytest.param({"v": SELF_CONTAINING}, ValueError, f"variables: nested deeper than {DEPTH} levels", id="self-containing"),
        pytest.param([1], TypeError, "variables: must be a mapping or None, not list", id="list"),
        pytest.param('{"a":1}', TypeError, "variables: must be a mapping or None, not str", id="json-text"),
    ],
)
async def test_variables_json_cannot_carry_are_refused_at_the_call(
    conn: Any, session: Session, variables: Any, error: type, message: str
) -> None:
    with pytest.raises(error) as raised:
        await conn.query_data("{ a }", variables)
    assert str(raised.value) == message
    # Nothing was sent: the next call's request is the session's first.
    future = conn.query_data("{ b }", {"ok": 1})
    assert (await session.request()).text == envelope(0, "{ b }", {"ok": 1})
    await session.reply(0, {"data": {"b": 1}})
    assert await future == {"b": 1}


@pytest.mark.both_apis
@pytest.mark.parametrize(
    ("body", "kind", "graphql_errors", "data"),
    [
        pytest.param({"data": {"a": None, "b": 1}, "errors": [{"message": "no a", "path": ["a"]}]}, "graphql",
                     [{"message": "no a", "locations": None, "path": ["a"], "extensions": None}], {"a": None, "b": 1},
                     id="errors-with-partial-data"),
        pytest.param({"errors": [{"message": "bad"}]}, "graphql",
                     [{"message": "bad", "locations": None, "path": None, "extensions": None}], None, id="errors-only"),
        pytest.param({"data": None}, "no_data", None, None, id="null-data"),
        pytest.param({}, "no_data", None, None, id="neither"),
    ],
)
async def test_replies_with_errors_or_without_data_raise(
    conn: Any, session: Session, body: dict[str, Any], kind: str, graphql_errors: Any, data: Any
) -> None:
    future = conn.query_data("{ a b }")
    request = await session.request()
    await session.reply(request.id, body)
    with pytest.raises(halcyx_remote.HalcyxError) as raised:
        await future
    error = raised.value
    assert (error.kind, error.graphql_errors, error.data) == (kind, graphql_errors, data)
    expected_text = "GraphQL response contained no data" if kind == "no_data" else "GraphQL errors: ["
    assert str(error).startswith(expected_text)


@pytest.mark.parametrize(
    ("reply", "outcome"),
    [
        pytest.param({"data": {"data": {"a": 1}, "errors": []}}, {"a": 1}, id="empty-errors-list"),
        pytest.param({"data": {"data": {"a": 1}, "extensions": {"cost": 1}}}, {"a": 1}, id="extensions-ignored"),
        pytest.param({"error": "boom"}, ("gateway", "boom"), id="gateway-error"),
        pytest.param({}, ("no_response", "unknown: no response"), id="empty-envelope"),
    ],
)
async def test_other_replies_end_as_for_query(conn: Any, session: Session, reply: dict[str, Any], outcome: Any) -> None:
    future = conn.query_data("{ a }")
    request = await session.request()
    await session.reply(request.id, **reply)
    if isinstance(outcome, tuple):
        with pytest.raises(halcyx_remote.HalcyxError) as raised:
            await future
        assert (raised.value.kind, str(raised.value)) == outcome
    else:
        assert await future == outcome


async def test_positional_reply_forms_give_the_same_data(conn: Any, session: Session) -> None:
    # A body given as an array is read the general way; its data is the same.
    future = conn.query_data("{ a }")
    await session.request()
    await session.send('{"type":"graphql_response","request_id":0,"data":[{"y":[1,{"k":2}],"x":"é"},null,null]}')
    assert await future == {"x": "é", "y": [1, {"k": 2}]}


async def test_blocking_query_data_times_out_and_cancels(gateway: Any) -> None:
    from conftest import in_thread

    conn = await in_thread(halcyx_remote.sync.connect, gateway.url, "t")
    session = await gateway.session()
    with pytest.raises(TypeError):
        conn.query_data("{ a }", None, 5)  # timeout is keyword only
    waiting = in_thread(conn.query_data, "{ slow }", {"x": 1}, timeout=0.2)
    assert (await session.request()).envelope["variable_values"] == {"x": 1}
    with pytest.raises(TimeoutError):
        await waiting
    answered = in_thread(conn.query_data, "{ next }", timeout=10)
    request = await session.request()
    await session.reply(0, {"data": {"late": True}})  # the reply to the abandoned call is dropped
    await session.reply(request.id, {"data": {"next": [1]}})
    assert await answered == {"next": [1]}


# ---------------------------------------------------------------------------------------------
# No object is left behind: 100,000 calls in a child process

LEAK_CALLS = 100_000

LEAK_CHILD = textwrap.dedent(
    """
    import asyncio, gc, json, sys
    import halcyx_remote

    url, count = sys.argv[1], int(sys.argv[2])
    VARIABLES = {"cue": [1, 2.5, "é", None, True, {"k": [2**63]}], "big": 2**64 - 1}

    def measure():
        gc.collect()
        return {"objects": len(gc.get_objects()), "blocks": sys.getallocatedblocks()}

    async def one_call(conn, i):
        try:
            data = await conn.query_data("{ fail }" if i % 10 == 0 else "{ ok }", VARIABLES)
            assert data["echo"] == VARIABLES and data["n"] == 10**30, data
        except halcyx_remote.HalcyxError as e:
            assert i % 10 == 0 and e.data == {"partial": [1, "x"]}, e
        if i % 10 == 5:
            try:
                conn.query_data("{ bad }", {"x": [object()]})
            except TypeError:
                pass

    async def calls(conn, start, n):
        for first in range(start, start + n, 50):
            await asyncio.gather(*(one_call(conn, i) for i in range(first, min(start + n, first + 50))))

    async def main():
        conn = await halcyx_remote.connect(url, "token")
        await calls(conn, 0, 2000)
        before = measure()
        await calls(conn, 2000, count)
        after = measure()
        print(json.dumps({"before": before, "after": after}))

    asyncio.run(main())
    """
)


@pytest_asyncio.fixture
async def lean_gateway(strict_loop: asyncio.AbstractEventLoop) -> AsyncIterator[str]:
    """Answers '{ ok }' with the variables echoed beside a large integer, and '{ fail }' with
    GraphQL errors and partial data; records nothing."""

    async def handle(ws: ServerConnection) -> None:
        try:
            async for message in ws:
                envelope = json.loads(message)
                if envelope["document"] == "{ fail }":
                    body: dict[str, Any] = {"data": {"partial": [1, "x"]}, "errors": [{"message": "m"}]}
                else:
                    body = {"data": {"echo": envelope["variable_values"], "n": 10**30}}
                await ws.send(reply_text(envelope["request_id"], body))
        except ConnectionClosed:
            pass

    async with serve(handle, "127.0.0.1", 0, compression=None, ping_interval=None) as server:
        yield f"ws://127.0.0.1:{server.sockets[0].getsockname()[1]}/"


@pytest.mark.timeout(240)
async def test_no_object_leaks_over_many_calls(lean_gateway: str) -> None:
    code, out, err = await run_python(LEAK_CHILD, lean_gateway, str(LEAK_CALLS), limit=200)
    assert code == 0, err
    figures = json.loads(out)
    before, after = figures["before"], figures["after"]
    # One object left behind per call would be 100,000 of them.
    assert after["objects"] - before["objects"] < 200, figures
    assert after["blocks"] - before["blocks"] < 2000, figures
