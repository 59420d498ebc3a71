"""The value classes HalcyxSystemInfo, PlayingSequence and Script, met as results."""

from __future__ import annotations

import weakref
from typing import Any

import pytest
import pytest_asyncio

import halcyx_remote
from gateway import Session

pytestmark = [pytest.mark.asyncio, pytest.mark.timeout(10)]

CLASSES = ["HalcyxSystemInfo", "PlayingSequence", "Script"]


async def _one_of_each(conn: halcyx_remote.Halcyx, session: Session) -> dict[str, Any]:
    info = conn.query_system_info()
    await session.answer({"system": {"serial": "HX-1", "version": "2.0", "name": "Stage"}})
    sequence = conn.play_sequence("/p")
    await session.answer({"playSequence": {"id": "seq-1"}})
    script = conn.start_script("/s")
    await session.answer({"manuallyTriggerScript": {"script": {"status": "RUNNING"}}})
    return {"HalcyxSystemInfo": await info, "PlayingSequence": await sequence, "Script": await script}


@pytest_asyncio.fixture
async def values(conn: halcyx_remote.Halcyx, session: Session) -> dict[str, Any]:
    """One result of each class, by class name."""
    return await _one_of_each(conn, session)


@pytest.mark.parametrize("name", CLASSES)
async def test_class_is_a_builtins_type_reached_only_through_results(
    conn: halcyx_remote.Halcyx, session: Session, values: dict[str, Any], name: str
) -> None:
    cls = type(values[name])
    assert (cls.__name__, cls.__qualname__, cls.__module__, cls.__doc__) == (name, name, "builtins", None)
    assert cls.__bases__ == (object,)
    assert not hasattr(halcyx_remote, name)
    again = (await _one_of_each(conn, session))[name]
    assert type(again) is cls and again is not values[name]


@pytest.mark.parametrize("name", CLASSES)
async def test_class_has_no_constructor_and_no_subclasses(values: dict[str, Any], name: str) -> None:
    cls = type(values[name])
    with pytest.raises(TypeError, match="^No constructor defined$"):
        cls()
    with pytest.raises(TypeError, match="^No constructor defined$"):
        cls("HX-1", id="x")
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})


@pytest.mark.parametrize("name", CLASSES)
async def test_instances_have_only_their_listed_attributes_and_identity(values: dict[str, Any], name: str) -> None:
    value = values[name]
    with pytest.raises(AttributeError):
        value.extra = 1
    with pytest.raises(AttributeError):
        value.__dict__  # noqa: B018
    with pytest.raises(TypeError):
        weakref.ref(value)
    assert value == value and value != object()
    assert hash(value) == object.__hash__(value)
    assert repr(value) == object.__repr__(value)


async def test_script_carries_nothing(values: dict[str, Any]) -> None:
    script = values["Script"]
    assert [n for n in dir(script) if not n.startswith("__")] == []
    with pytest.raises(AttributeError):
        script.status  # noqa: B018


async def test_text_attributes_read_and_write_as_str(values: dict[str, Any]) -> None:
    info, sequence = values["HalcyxSystemInfo"], values["PlayingSequence"]
    assert (info.serial, info.name, info.version, sequence.id) == ("HX-1", "Stage", "2.0", "seq-1")
    info.serial, info.version, sequence.id = "é 😀", "", "seq\x00 2"
    info.name = None
    assert (info.serial, info.name, info.version, sequence.id) == ("é 😀", None, "", "seq\x00 2")
    info.name = "Back"
    assert info.name == "Back"


@pytest.mark.parametrize(
    ("name", "attribute", "value"),
    [
        ("HalcyxSystemInfo", "serial", 5),
        ("HalcyxSystemInfo", "serial", None),
        ("HalcyxSystemInfo", "version", b"2.0"),
        ("HalcyxSystemInfo", "name", 1.5),
        ("PlayingSequence", "id", None),
        ("PlayingSequence", "id", ["seq"]),
    ],
)
async def test_writing_another_type_is_a_type_error_and_keeps_the_value(
    values: dict[str, Any], name: str, attribute: str, value: Any
) -> None:
    instance = values[name]
    before = getattr(instance, attribute)
    with pytest.raises(TypeError):
        setattr(instance, attribute, value)
    assert getattr(instance, attribute) == before


@pytest.mark.parametrize(
    ("name", "attribute"),
    [("HalcyxSystemInfo", "serial"), ("HalcyxSystemInfo", "name"), ("HalcyxSystemInfo", "version"), ("PlayingSequence", "id")],
)
async def test_deleting_an_attribute_is_refused_and_keeps_the_value(
    values: dict[str, Any], name: str, attribute: str
) -> None:
    instance = values[name]
    before = getattr(instance, attribute)
    with pytest.raises(AttributeError, match="^can't delete attribute$"):
        delattr(instance, attribute)
    assert getattr(instance, attribute) == before


async def test_results_are_independent_of_each_other(
    conn: halcyx_remote.Halcyx, session: Session, values: dict[str, Any]
) -> None:
    other = await _one_of_each(conn, session)
    values["HalcyxSystemInfo"].serial = "changed"
    values["PlayingSequence"].id = "changed"
    assert other["HalcyxSystemInfo"].serial == "HX-1"
    assert other["PlayingSequence"].id == "seq-1"
