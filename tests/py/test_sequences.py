"""Halcyx.play_sequence: the request it sends and how replies become PlayingSequence."""

from __future__ import annotations

from typing import Any

import pytest

import halcyx_remote
from gateway import PLAY_SEQUENCE, Session, envelope

pytestmark = [pytest.mark.asyncio, pytest.mark.timeout(10), pytest.mark.both_apis]


@pytest.mark.parametrize("path", ["/projects/show", "", "  projects/ é \\ \"x\"\t"])
async def test_sends_the_project_path_as_given_under_project_path(
    conn: halcyx_remote.Halcyx, session: Session, path: str
) -> None:
    future = conn.play_sequence(path)
    request = await session.request()
    assert len(PLAY_SEQUENCE.encode()) == 105
    assert request.text == envelope(0, PLAY_SEQUENCE, {"input": {"projectPath": path}})
    await session.reply(0, {"data": {"playSequence": {"id": "seq-1"}}})
    sequence = await future
    assert type(sequence).__name__ == "PlayingSequence"
    assert sequence.id == "seq-1"


@pytest.mark.parametrize(
    ("play_sequence", "sequence_id"),
    [
        pytest.param({"id": "seq-7", "state": {"x": [1]}, "Id": 3}, "seq-7", id="unlisted-members-skipped"),
        pytest.param({"id": ""}, "", id="empty-id"),
        pytest.param(["seq-8"], "seq-8", id="positional"),
    ],
)
async def test_id_of_the_reply_becomes_the_result(
    conn: halcyx_remote.Halcyx, session: Session, play_sequence: Any, sequence_id: str
) -> None:
    future = conn.play_sequence(project_path="/p")
    await session.answer({"playSequence": play_sequence})
    assert (await future).id == sequence_id


@pytest.mark.parametrize(
    ("body", "message"),
    [
        pytest.param({"data": None}, "GraphQL response contained no data", id="no-data"),
        pytest.param({"data": {"playSequence": {}}}, "message decode error, reason: missing field `id`", id="id-missing"),
        pytest.param(
            {"data": {"playSequence": None}},
            "message decode error, reason: invalid type: null, expected struct PlaySequencePlaySequence",
            id="record-null",
        ),
        pytest.param(
            {"data": {"playSequence": {"id": True}}},
            "message decode error, reason: invalid type: boolean `true`, expected a string",
            id="id-boolean",
        ),
        pytest.param(
            {"data": {"playSequence": {"id": "seq"}}, "errors": [{"message": "busy", "locations": [{"line": 2, "column": -1}]}]},
            'GraphQL errors: [Error { message: "busy", locations: Some([Location { line: 2, column: -1 }]), '
            "path: None, extensions: None }]",
            id="errors-beat-data",
        ),
    ],
)
async def test_unusable_replies_fail(
    conn: halcyx_remote.Halcyx, session: Session, body: dict[str, Any], message: str
) -> None:
    future = conn.play_sequence("/p")
    await session.reply((await session.request()).id, body)
    with pytest.raises(halcyx_remote.HalcyxError) as raised:
        await future
    assert str(raised.value) == message


@pytest.mark.parametrize(
    ("args", "kwargs"),
    [((), {}), ((None,), {}), ((b"/p",), {}), (("/p", "/q"), {}), ((), {"path": "/p"})],
    ids=["nothing", "none", "bytes", "surplus", "unknown-keyword"],
)
async def test_binding_errors(conn: halcyx_remote.Halcyx, args: tuple[Any, ...], kwargs: dict[str, Any]) -> None:
    with pytest.raises(TypeError):
        conn.play_sequence(*args, **kwargs)
