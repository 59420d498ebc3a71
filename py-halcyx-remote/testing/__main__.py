"""Command line of the gateway simulator; see the package docstring, or run with --help."""

from __future__ import annotations

import argparse
import asyncio
import logging
import signal
import sys
from collections.abc import Callable, Sequence
from typing import TypeVar

from . import missing_extra_module

try:
    from . import auth
    from .server import DEFAULT_PORT, HOST, Simulator
except ModuleNotFoundError as error:
    missing = missing_extra_module(error)
    if missing is None:
        raise
    sys.exit(
        f"halcyx_sim: {missing!r} is missing; the simulator's dependencies come with the "
        'testing extra: pip install "halcyx_remote[testing]"'
    )

COMMANDS = ("serve", "token")


N = TypeVar("N", int, float)


def _read(text: str, convert: Callable[[str], N], what: str) -> N:
    """`text` as a number, or the error that says what it should have been."""
    try:
        return convert(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a {what}: {text!r}") from None


def _port(text: str) -> int:
    value = _read(text, int, "port number")
    if not 0 <= value <= 65535:
        raise argparse.ArgumentTypeError(f"{value} is not a TCP port (0 to 65535)")
    return value


def _ttl(text: str) -> int:
    value = _read(text, int, "number of seconds")
    if value <= 0:
        raise argparse.ArgumentTypeError(f"must be a positive number of seconds, not {value}")
    return value


def _seconds(text: str) -> float:
    value = _read(text, float, "number of seconds")
    if not 0 < value < float("inf"):
        raise argparse.ArgumentTypeError(f"must be a positive number of seconds, not {text}")
    return value


def _delay(text: str) -> tuple[str | None, float]:
    path, sep, seconds = text.rpartition("=")
    return (path if sep else None), _seconds(seconds)


def _failure(text: str) -> tuple[str, str]:
    path, sep, message = text.partition("=")
    if not sep or not path or not message:
        raise argparse.ArgumentTypeError(f"expected PATH=MESSAGE, not {text!r}")
    return path, message


def _count(text: str) -> int:
    value = _read(text, int, "number of replies")
    if value < 0:
        raise argparse.ArgumentTypeError(f"must not be negative, not {value}")
    return value


def _count_at_least_one(text: str) -> int:
    value = _read(text, int, "number of requests")
    if value < 1:
        raise argparse.ArgumentTypeError(f"must be at least 1, not {value}")
    return value


def _parser() -> argparse.ArgumentParser:
    secret = argparse.ArgumentParser(add_help=False)
    secret.add_argument(
        "--secret",
        help=f"HS256 signing secret, at least {auth.MIN_SECRET_BYTES} bytes (default: "
        f"${auth.SECRET_ENV}, else a development default; the variable keeps it out of "
        "the process list)",
    )
    parser = argparse.ArgumentParser(
        prog="python -m halcyx_remote.testing",
        description="Local simulator of a Halcyx gateway and remote system. "
        "'serve' is the command when none is given.",
        epilog=f"examples:\n"
        f"  python -m halcyx_remote.testing serve --port {DEFAULT_PORT}   "
        f"(listens on ws://{HOST}:{DEFAULT_PORT}/ by default)\n"
        f"  python -m halcyx_remote.testing token --subject alice --ttl 3600\n"
        f"The signing secret: --secret, else ${auth.SECRET_ENV}, else a public development "
        "default.",
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    commands = parser.add_subparsers(dest="command", metavar="{serve,token}")
    serve = commands.add_parser(
        "serve", parents=[secret], help="run the gateway until SIGINT or SIGTERM",
        description="Run the gateway; prints 'listening on ws://...' when ready. "
        "SIGUSR1 freezes it (it stops reading, TCP stays open) and thaws it again.",
    )
    serve.add_argument("--host", default=HOST, help=f"address to listen on (default: {HOST})")
    serve.add_argument(
        "--port", type=_port, default=DEFAULT_PORT,
        help=f"TCP port (default: {DEFAULT_PORT}; 0 picks a free one)",
    )
    faults = serve.add_argument_group("fault switches")
    faults.add_argument(
        "--delay", type=_delay, action="append", default=[], metavar="[PATH=]SECONDS",
        help="answer requests that select the field PATH (e.g. system), or every request, "
        "SECONDS later; may be repeated",
    )
    faults.add_argument(
        "--fail", type=_failure, action="append", default=[], metavar="PATH=MESSAGE",
        help="answer the field PATH with a GraphQL error saying MESSAGE; may be repeated",
    )
    faults.add_argument(
        "--drop-replies", type=_count, default=0, metavar="N",
        help="never send the replies to the first N requests",
    )
    faults.add_argument(
        "--refuse-tokens", metavar="REASON",
        help="refuse every session with 401 Unauthorized and REASON",
    )
    faults.add_argument(
        "--no-pongs", action="store_true", help="leave the clients' pings unanswered",
    )
    serve.add_argument(
        "--max-in-flight", type=_count_at_least_one, default=None, metavar="N",
        help="answer at most N requests of a session at once; the rest wait their turn "
        "(default: no cap)",
    )
    serve.add_argument(
        "--log-level", default="info", choices=("debug", "info", "warning", "error"),
        help="logging threshold on stderr (default: info)",
    )
    token = commands.add_parser(
        "token", parents=[secret], help="print a development token",
        description="Print a token signed with the same secret setting as 'serve'.",
    )
    token.add_argument(
        "--subject", default=auth.DEFAULT_SUBJECT,
        help=f"the token's subject, shown in the server's logs (default: {auth.DEFAULT_SUBJECT})",
    )
    token.add_argument(
        "--ttl", type=_ttl, default=86400,
        help="seconds until the token expires, a positive number (default: 86400)",
    )
    return parser


def _secret(flag: str | None) -> str:
    setting = auth.resolve_secret(flag)
    if setting.is_default:
        print(
            "halcyx_sim: warning: signing with the public development secret; "
            f"set {auth.SECRET_ENV} or --secret for anything but local tries",
            file=sys.stderr,
        )
    auth.check_secret(setting.value)
    return setting.value


async def _serve(secret: str, args: argparse.Namespace) -> None:
    stop = asyncio.Event()
    loop = asyncio.get_running_loop()
    for signum in (signal.SIGINT, signal.SIGTERM):
        loop.add_signal_handler(signum, stop.set)
    async with Simulator(secret=secret, host=args.host, port=args.port, max_in_flight=args.max_in_flight) as sim:
        for path, seconds in args.delay:
            sim.delay(seconds, path=path)
        for path, message in args.fail:
            sim.fail(message, path=path)
        sim.drop_replies(args.drop_replies)
        sim.refuse_tokens(args.refuse_tokens)
        sim.answer_pings(not args.no_pongs)

        def toggle_freeze() -> None:
            log = logging.getLogger("halcyx_sim")
            if sim.faults.frozen:
                sim.thaw()
                log.warning("thawed: reading again")
            else:
                sim.freeze()
                log.warning("frozen: reading nothing until the next SIGUSR1")

        loop.add_signal_handler(signal.SIGUSR1, toggle_freeze)
        print(f"listening on {sim.url}", flush=True)
        await stop.wait()
        logging.getLogger("halcyx_sim").info("stopping")


def main(argv: Sequence[str] | None = None) -> int:
    args_list = list(sys.argv[1:] if argv is None else argv)
    # No command means serve, also when options come first; any other word is a command, and
    # an unknown one is named as such.
    if not args_list or (args_list[0].startswith("-") and args_list[0] not in ("-h", "--help")):
        args_list.insert(0, "serve")
    args = _parser().parse_args(args_list)
    try:
        secret = _secret(args.secret)
    except ValueError as error:
        print(f"halcyx_sim: {error}", file=sys.stderr)
        return 2
    if args.command == "token":
        print(auth.make_token(secret, args.subject, args.ttl))
        return 0
    logging.basicConfig(
        level=args.log_level.upper(), stream=sys.stderr,
        format="%(asctime)s %(levelname)s %(name)s: %(message)s",
    )
    try:
        asyncio.run(_serve(secret, args))
    except OSError as error:
        print(f"halcyx_sim: cannot listen on {args.host}:{args.port}: {error}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
