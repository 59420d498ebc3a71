"""Halcyx.query_system_info: the request it sends and how replies become HalcyxSystemInfo."""

from __future__ import annotations

from typing import Any

import pytest

import halcyx_remote
from gateway import BASIC_SYSTEM_INFO, Session, envelope

pytestmark = [pytest.mark.asyncio, pytest.mark.timeout(10), pytest.mark.both_apis]


async def test_sends_the_basic_system_info_query_with_empty_variables(
    conn: halcyx_remote.Halcyx, session: Session
) -> None:
    future = conn.query_system_info()
    request = await session.request()
    assert len(BASIC_SYSTEM_INFO.encode()) == 89
    assert request.text == envelope(0, BASIC_SYSTEM_INFO, {})
    await session.reply(0, {"data": {"system": {"serial": "S", "version": "V"}}})
    await future


@pytest.mark.parametrize(
    ("system", "fields"),
    [
        pytest.param(
            {"version": "2.1.0", "name": "Stage left", "serial": "HX-0001"},
            ("HX-0001", "Stage left", "2.1.0"),
            id="all",
        ),
        pytest.param({"serial": "HX-0001", "version": "2.1.0"}, ("HX-0001", None, "2.1.0"), id="name-missing"),
        pytest.param(
            {"serial": "HX-0001", "version": "2.1.0", "name": None}, ("HX-0001", None, "2.1.0"), id="name-null"
        ),
        pytest.param(
            {"serial": "", "version": "é 😀\n", "name": "", "uptime": [1, {"x": None}], "Serial": 5},
            ("", "", "é 😀\n"),
            id="unlisted-members-skipped",
        ),
        pytest.param(["HX-0001", "2.1.0", None], ("HX-0001", None, "2.1.0"), id="positional"),
    ],
)
async def test_system_record_becomes_the_result(
    conn: halcyx_remote.Halcyx, session: Session, system: Any, fields: tuple[Any, ...]
) -> None:
    future = conn.query_system_info()
    await session.answer({"system": system})
    info = await future
    assert type(info).__name__ == "HalcyxSystemInfo"
    assert (info.serial, info.name, info.version) == fields


@pytest.mark.parametrize(
    ("body", "message"),
    [
        pytest.param({"data": None}, "GraphQL response contained no data", id="no-data"),
        pytest.param({}, "GraphQL response contained no data", id="empty-response"),
        pytest.param(
            {"data": {"system": {"version": "V"}}},
            "message decode error, reason: missing field `serial`",
            id="serial-missing",
        ),
        pytest.param(
            {"data": {"system": {"serial": None, "version": "V"}}},
            "message decode error, reason: invalid type: null, expected a string",
            id="serial-null",
        ),
        pytest.param(
            {"data": {"system": {"serial": "S", "version": 2.5}}},
            "message decode error, reason: invalid type: floating point `2.5`, expected a string",
            id="version-number",
        ),
        pytest.param(
            {"data": {"system": None}},
            "message decode error, reason: invalid type: null, expected struct BasicSystemInfoSystem",
            id="system-null",
        ),
        pytest.param({"data": {}}, "message decode error, reason: missing field `system`", id="system-missing"),
        pytest.param(
            {"data": 5}, "message decode error, reason: invalid type: integer `5`, expected struct ResponseData",
            id="data-number",
        ),
        pytest.param(
            {"data": {"system": {"serial": "S", "version": "V"}}, "errors": []},
            "GraphQL errors: []",
            id="empty-errors-beat-data",
        ),
    ],
)
async def test_unusable_replies_fail_and_the_session_goes_on(
    conn: halcyx_remote.Halcyx, session: Session, body: dict[str, Any], message: str
) -> None:
    future = conn.query_system_info()
    await session.reply((await session.request()).id, body)
    with pytest.raises(halcyx_remote.HalcyxError) as raised:
        await future
    assert str(raised.value) == message
    later = conn.query_system_info()
    await session.answer({"system": {"serial": "S", "version": "V"}})
    assert (await later).serial == "S"


async def test_binding_takes_no_arguments(conn: halcyx_remote.Halcyx) -> None:
    with pytest.raises(TypeError):
        conn.query_system_info("x")
    with pytest.raises(TypeError):
        conn.query_system_info(verbose=True)
