"""Session tokens: where the signing secret comes from, how development tokens are made,
how a presented token is checked, and how websockets' protocol trace is kept free of it.

Tokens are JWTs signed with HS256. A token must name its subject ("sub"), which is what
the logs show in its place; an "exp" claim, when present, is enforced.
"""

from __future__ import annotations

import dataclasses
import logging
import os
import time
from collections.abc import Mapping

import jwt
from websockets.frames import DATA_OPCODES, Frame

SECRET_ENV = "HALCYX_SIM_SECRET"
# Known to everyone who reads this file: fine on a developer's machine, never elsewhere.
DEFAULT_SECRET = "halcyx-sim-development-secret-not-for-production"
ALGORITHM = "HS256"
# RFC 7518 wants an HS256 key at least as long as the hash; PyJWT warns below that.
MIN_SECRET_BYTES = 32
DEFAULT_SUBJECT = "developer"
TOKEN_HEADER = "x-halcyx-token"


@dataclasses.dataclass(frozen=True)
class SecretSetting:
    value: str = dataclasses.field(repr=False)
    is_default: bool


def resolve_secret(flag: str | None, environ: Mapping[str, str] = os.environ) -> SecretSetting:
    """The --secret flag wins over the environment, which wins over the default."""
    if flag is not None:
        return SecretSetting(flag, False)
    if SECRET_ENV in environ:
        return SecretSetting(environ[SECRET_ENV], False)
    return SecretSetting(DEFAULT_SECRET, True)


def check_secret(secret: str) -> None:
    if len(secret.encode()) < MIN_SECRET_BYTES:
        raise ValueError(f"the signing secret must be at least {MIN_SECRET_BYTES} bytes long")


def make_token(secret: str, subject: str = DEFAULT_SUBJECT, ttl: float | None = 3600) -> str:
    """A token for `subject`, valid for `ttl` seconds from now (None: never expires)."""
    now = int(time.time())
    claims: dict[str, object] = {"sub": subject, "iat": now}
    if ttl is not None:
        claims["exp"] = now + int(ttl)
    return jwt.encode(claims, secret, algorithm=ALGORITHM)


def verify_token(token: str, secret: str) -> str:
    """The token's subject; raises jwt.InvalidTokenError for a token to refuse.

    The error texts of PyJWT describe the fault without quoting the token.
    """
    claims = jwt.decode(token, secret, algorithms=[ALGORITHM], options={"require": ["sub"]})
    subject: str = claims["sub"]
    return subject


class ProtocolTraceFilter(logging.Filter):
    """Keeps credentials out of websockets' debug trace.

    The token travels in a header of the upgrade request and in every envelope, and
    websockets logs both headers and frame payloads at debug level. This filter, set on
    the logger handed to websockets, replaces the token header's value and the payload
    of every data frame before a record is emitted.
    """

    def filter(self, record: logging.LogRecord) -> bool:
        args = record.args
        if not isinstance(args, tuple) or not args:
            return True
        first = args[0]
        if isinstance(first, Frame) and first.opcode in DATA_OPCODES:
            summary = f"{first.opcode.name} [{len(first.data)} bytes, payload not logged]"
            record.args = (summary, *args[1:])
        elif len(args) == 2 and isinstance(first, str) and first.lower() == TOKEN_HEADER:
            record.args = (first, "(token not logged)")
        return True
