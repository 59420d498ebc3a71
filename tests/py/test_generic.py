"""Halcyx.query: what it sends, the JSON text it returns, and how it fails."""

from __future__ import annotations

import json
from typing import Any

import pytest

import halcyx_remote
from gateway import Raw, Session, envelope

pytestmark = [pytest.mark.asyncio, pytest.mark.timeout(10), pytest.mark.both_apis]


@pytest.mark.parametrize(
    ("call", "variables"),
    [
        pytest.param(lambda c: c.query("{ a }"), Raw("null"), id="omitted"),
        pytest.param(lambda c: c.query("{ a }", None), Raw("null"), id="none"),
        pytest.param(lambda c: c.query(document="{ a }", variables_json=None), Raw("null"), id="keywords"),
        pytest.param(lambda c: c.query("{ a }", "{}"), Raw("{}"), id="empty-object"),
        pytest.param(
            lambda c: c.query("{ a }", ' { "b" : 1 ,\n "a" : { "d" : [2, {"y":0,"x":1}], "c" : 3 } } '),
            Raw('{"a":{"c":3,"d":[2,{"x":1,"y":0}]},"b":1}'),
            id="sorted-and-compact",
        ),
        pytest.param(lambda c: c.query("{ a }", '{"a":1,"b":2,"a":{"z":3}}'), Raw('{"a":{"z":3},"b":2}'), id="repeated-member"),
        pytest.param(lambda c: c.query("{ a }", "[3, null, true]"), Raw("[3,null,true]"), id="array"),
        pytest.param(lambda c: c.query("{ a }", '"text"'), Raw('"text"'), id="string"),
        pytest.param(lambda c: c.query("{ a }", "null"), Raw("null"), id="null"),
        pytest.param(
            lambda c: c.query("{ a }", '{"n":[1.5e3,-0.25,18446744073709551615,-9223372036854775808,18446744073709551616]}'),
            Raw('{"n":[1500.0,-0.25,18446744073709551615,-9223372036854775808,1.8446744073709552e19]}'),
            id="numbers",
        ),
        pytest.param(
            lambda c: c.query("{ a }", '{"s":"\\u0001\\u001f\\b\\f\\n\\r\\t\\"\\\\\\/\\u007f é\\u00e9 \\ud83d\\ude00"}'),
            Raw('{"s":"\\u0001\\u001f\\b\\f\\n\\r\\t\\"\\\\/\x7f éé 😀"}'),
            id="escapes",
        ),
    ],
)
async def test_envelope_carries_the_document_and_the_variables_as_read(
    conn: halcyx_remote.Halcyx, session: Session, call: Any, variables: Raw
) -> None:
    future = call(conn)
    request = await session.request()
    assert request.text == envelope(0, "{ a }", variables)
    await session.reply(0, {"data": None})
    await future


async def test_document_is_sent_byte_for_byte(conn: halcyx_remote.Halcyx, session: Session) -> None:
    document = ' query Q {\n\ta(x: "é \\" 😀")\r\n}\x01\x7f \n'
    future = conn.query(document)
    request = await session.request()
    assert request.text == envelope(0, document, None)
    assert "\\u0001\x7f" in request.text  # control characters escaped, DEL as itself
    await session.reply(0, {})
    await future


async def test_request_ids_count_up_through_failures(conn: halcyx_remote.Halcyx, session: Session) -> None:
    outcomes = []
    for reply in [{"error": "boom"}, {"data": {"data": 1}}, {}, {"data": {"data": 2}}]:
        future = conn.query("{ a }")
        request = await session.request()
        await session.reply(request.id, **reply)
        try:
            outcomes.append((request.id, await future))
        except halcyx_remote.HalcyxError as e:
            outcomes.append((request.id, str(e)))
    assert outcomes == [
        (0, "boom"),
        (1, '{"data":1,"errors":null}'),
        (2, "unknown: no response"),
        (3, '{"data":2,"errors":null}'),
    ]


@pytest.mark.parametrize(
    ("body", "text"),
    [
        pytest.param('{"data":{"b":1,"a":{"d":2,"c":[{"y":1,"x":2}]}}}', '{"data":{"a":{"c":[{"x":2,"y":1}],"d":2},"b":1},"errors":null}', id="members-sorted"),
        pytest.param('{"data":{"a":1,"a":2}}', '{"data":{"a":2},"errors":null}', id="repeated-member-in-data"),
        pytest.param("{}", '{"data":null,"errors":null}', id="empty"),
        pytest.param('{"data":null,"errors":null,"extensions":null}', '{"data":null,"errors":null}', id="all-null"),
        pytest.param('{"data":[1,"x",null,true,{}]}', '{"data":[1,"x",null,true,{}],"errors":null}', id="data-array"),
        pytest.param('{"data":"s"}', '{"data":"s","errors":null}', id="data-string"),
        pytest.param('{"data":{"a":1},"extensions":{"cost":3}}', '{"data":{"a":1},"errors":null}', id="extensions-dropped"),
        pytest.param(
            '{"data":{"f":1.5e3,"g":-2.50,"h":1E-7,"u":18446744073709551615,"i":-9223372036854775808,'
            '"big":18446744073709551616,"neg":-9223372036854775809,"z":0,"m":-1}}',
            '{"data":{"big":1.8446744073709552e19,"f":1500.0,"g":-2.5,"h":1e-7,"i":-9223372036854775808,'
            '"m":-1,"neg":-9.223372036854776e18,"u":18446744073709551615,"z":0},"errors":null}',
            id="numbers",
        ),
        pytest.param(
            '{"data":"\\u0000\\u0001\\u001f\\b\\f\\n\\r\\t\\"\\\\\\/\\u007f\\u00e9\\ud83d\\ude00 \\u2028"}',
            '{"data":"\\u0000\\u0001\\u001f\\b\\f\\n\\r\\t\\"\\\\/\x7fé😀 \u2028","errors":null}',
            id="escapes",
        ),
        pytest.param(
            '{"errors":[{"message":"boom"}]}',
            '{"data":null,"errors":[{"message":"boom","locations":null,"path":null,"extensions":null}]}',
            id="error-message-only",
        ),
        pytest.param(
            '{"data":{"a":null},"errors":[{"extensions":{"code":"X"},"path":["system",0,"1"],'
            '"locations":[{"column":9,"line":1}],"message":"Cannot query field","code":7},'
            '{"message":"second","locations":null,"path":null,"extensions":null}]}',
            '{"data":{"a":null},"errors":[{"message":"Cannot query field","locations":[{"line":1,"column":9}],'
            '"path":["system",0,"1"],"extensions":{"code":"X"}},'
            '{"message":"second","locations":null,"path":null,"extensions":null}]}',
            id="errors-in-order-with-data",
        ),
        pytest.param('{"data":{"a":1},"errors":[]}', '{"data":{"a":1},"errors":[]}', id="empty-errors"),
        pytest.param(
            '[{"a":1},[["m",[[2,3]],[-1],null]],null]',
            '{"data":{"a":1},"errors":[{"message":"m","locations":[{"line":2,"column":3}],"path":[-1],"extensions":null}]}',
            id="positional-forms",
        ),
    ],
)
async def test_result_is_the_compact_json_text_of_data_and_errors(
    conn: halcyx_remote.Halcyx, session: Session, body: str, text: str
) -> None:
    future = conn.query("{ a }")
    await session.request()
    await session.send('{"type":"graphql_response","request_id":0,"data":' + body + "}")
    assert await future == text


async def test_extension_maps_are_written_whole(conn: halcyx_remote.Halcyx, session: Session) -> None:
    # The members of an error's extensions come in no particular order: compare as JSON.
    extensions = {"b": [1, {"y": None, "x": True}], "a": "é", "c": {"k": -1.5}}
    future = conn.query("{ a }")
    await session.answer(None, errors=[{"message": "m", "extensions": extensions}])
    result = json.loads(await future)
    assert result["errors"][0]["extensions"] == extensions
    assert list(result["errors"][0]) == ["message", "locations", "path", "extensions"]


@pytest.mark.parametrize(
    ("text", "message"),
    [
        pytest.param("x", "expected value at line 1 column 1", id="word"),
        pytest.param("", "EOF while parsing a value at line 1 column 0", id="empty"),
        pytest.param("{", "EOF while parsing an object at line 1 column 1", id="open-object"),
        pytest.param('{\n  "a": }', "expected value at line 2 column 8", id="second-line"),
        pytest.param('{"a":1} x', "trailing characters at line 1 column 9", id="trailing"),
        pytest.param("[1,]", "trailing comma at line 1 column 4", id="trailing-comma"),
        pytest.param("[1e400]", "number out of range at line 1 column 6", id="beyond-float"),
    ],
)
async def test_bad_variables_json_raises_at_the_call_and_sends_nothing(
    conn: halcyx_remote.Halcyx, session: Session, text: str, message: str
) -> None:
    with pytest.raises(halcyx_remote.HalcyxError) as raised:
        conn.query("{ a }", text)
    assert str(raised.value) == message
    future = conn.query("{ b }")
    assert (await session.request()).id == 0  # the failed call used no id and sent nothing
    await session.reply(0, {"data": 1})
    assert await future == '{"data":1,"errors":null}'


@pytest.mark.parametrize(
    ("reply", "outcome"),
    [
        pytest.param({"error": "boom"}, halcyx_remote.HalcyxError("boom"), id="gateway-error"),
        pytest.param({"error": ""}, halcyx_remote.HalcyxError(""), id="empty-gateway-error"),
        pytest.param({}, halcyx_remote.HalcyxError("unknown: no response"), id="neither"),
        pytest.param({"data": None, "error": None}, halcyx_remote.HalcyxError("unknown: no response"), id="both-null"),
        pytest.param({"data": {"data": 7}, "error": "ignored"}, '{"data":7,"errors":null}', id="data-wins"),
    ],
)
async def test_reply_kinds_and_the_session_goes_on(
    conn: halcyx_remote.Halcyx, session: Session, reply: dict[str, Any], outcome: Any
) -> None:
    future = conn.query("{ a }")
    await session.reply((await session.request()).id, **reply)
    if isinstance(outcome, Exception):
        with pytest.raises(halcyx_remote.HalcyxError) as raised:
            await future
        assert raised.value.args == outcome.args
    else:
        assert await future == outcome
    later = conn.query("{ b }")
    await session.answer("ok")
    assert await later == '{"data":"ok","errors":null}'


@pytest.mark.parametrize(
    ("args", "kwargs"),
    [
        pytest.param((), {}, id="no-document"),
        pytest.param((b"{ a }",), {}, id="document-bytes"),
        pytest.param((None,), {}, id="document-none"),
        pytest.param(("{ a }", {"a": 1}), {}, id="variables-dict"),
        pytest.param(("{ a }", b"{}"), {}, id="variables-bytes"),
        pytest.param(("{ a }", None, None), {}, id="surplus"),
        pytest.param(("{ a }",), {"variables": "{}"}, id="unknown-keyword"),
    ],
)
async def test_query_binding_errors(
    conn: halcyx_remote.Halcyx, session: Session, args: tuple[Any, ...], kwargs: dict[str, Any]
) -> None:
    with pytest.raises(TypeError):
        conn.query(*args, **kwargs)
    future = conn.query("{ b }")
    assert (await session.request()).id == 0
    await session.reply(0, {})
    await future


async def test_large_documents_and_replies_pass_whole(conn: halcyx_remote.Halcyx, session: Session) -> None:
    document = "{ a }" + " " * (5 << 20)
    payload = "é" * (10 << 20)  # 20 MiB of UTF-8
    future = conn.query(document)
    request = await session.request()
    assert request.envelope["document"] == document
    await session.reply(request.id, {"data": payload})
    assert await future == '{"data":"' + payload + '","errors":null}'
