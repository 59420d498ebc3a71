"""The `halcyx` command line: connects to a Halcyx gateway, runs one operation and prints
its outcome as JSON on stdout.

Exit statuses: 0 success, 1 the operation failed (refused connection, error from the
system, timeout), 2 usage error, 3 a `query` whose response carries GraphQL errors.
The token is never printed: error messages are scrubbed of it before they are shown.
"""

from __future__ import annotations

import argparse
import dataclasses
import importlib.metadata
import json
import os
import sys
import time
from collections.abc import Callable, Sequence
from typing import Any, NoReturn

from halcyx_remote import sync

PROG = "halcyx"
URL_ENV = "HALCYX_URL"
TOKEN_ENV = "HALCYX_TOKEN"
DEFAULT_URL = "ws://127.0.0.1:8765/"
DEFAULT_TIMEOUT = 10.0

EXIT_FAILED = 1
EXIT_USAGE = 2
EXIT_GRAPHQL_ERRORS = 3
EXIT_INTERRUPTED = 130

EPILOG = f"""\
environment:
  {TOKEN_ENV}   the token, when --token is not given (preferred: command-line
                 arguments are visible to other users in the process list)
  {URL_ENV}     the gateway URL, when --url is not given

exit status:
  0  success
  1  the operation failed: connection refused or lost, an error from the system,
     or no answer within --timeout
  2  usage error
  3  query only: the response was printed but carries GraphQL errors

examples:
  export {TOKEN_ENV}=...   (e.g. from: python -m halcyx_remote.testing token)
  {PROG} info
  {PROG} query '{{ scripts {{ path status }} }}'
  {PROG} query @document.graphql --variables '{{"channel": "news"}}'
  {PROG} start-script /scripts/lights.js
  {PROG} post news '{{"text": "hello"}}'
  echo '{{"text": "hello"}}' | {PROG} post news -
  {PROG} play /projects/show
"""


@dataclasses.dataclass(frozen=True)
class Outcome:
    """What an operation printed, and the GraphQL errors that make it exit with 3."""

    output: Any
    graphql_errors: list[str] = dataclasses.field(default_factory=list)


# A handler runs its operation, waiting at most the given number of seconds.
Handler = Callable[[sync.Halcyx, argparse.Namespace, float], Outcome]


class _Parser(argparse.ArgumentParser):
    """Usage errors as `halcyx: error: ...`, whichever subcommand they come from."""

    def error(self, message: str) -> NoReturn:
        self.print_usage(sys.stderr)
        self.exit(EXIT_USAGE, f"{PROG}: error: {message}\n")


def _parse_json(text: str) -> Any:
    try:
        return json.loads(text, parse_constant=_reject_constant)
    except ValueError as error:
        raise argparse.ArgumentTypeError(f"not valid JSON: {error}") from None


def _reject_constant(name: str) -> Any:
    raise ValueError(f"{name} is not JSON")


# The message goes to the library as the text itself once it is known to be JSON, so that
# numbers reach the system exactly as written.
def _json_text(text: str) -> str:
    _parse_json(text)
    return text


def _json_object(text: str) -> dict[str, Any]:
    value = _parse_json(text)
    if not isinstance(value, dict):
        raise argparse.ArgumentTypeError("must be a JSON object")
    _check_integers(value)
    return value


# The module sends integers of 64 bits; a larger one is refused here rather than at the call.
def _check_integers(value: Any) -> None:
    if isinstance(value, int) and not isinstance(value, bool) and not -(2**63) <= value < 2**64:
        raise argparse.ArgumentTypeError(f"integer outside 64 bits: {value}")
    for item in value.values() if isinstance(value, dict) else value if isinstance(value, list) else ():
        _check_integers(item)


def _seconds(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number: {text!r}") from None
    if not 0 < value < float("inf"):
        raise argparse.ArgumentTypeError("must be a positive number of seconds")
    return value


def _version() -> str:
    try:
        return importlib.metadata.version("halcyx_remote")
    except importlib.metadata.PackageNotFoundError:
        return "(not installed)"


def _add_global_options(parser: argparse.ArgumentParser, after_command: bool) -> None:
    """--url, --token, --description and --timeout. After the command they keep no defaults of
    their own, so that they only override what was given before it or in the environment."""

    def default(value: Any) -> Any:
        return argparse.SUPPRESS if after_command else value

    parser.add_argument(
        "--url", default=default(os.environ.get(URL_ENV, DEFAULT_URL)),
        help=f"the gateway's URL (default: ${URL_ENV}, else {DEFAULT_URL})",
    )
    parser.add_argument(
        "--token", default=default(None),
        help=f"the session token (default: ${TOKEN_ENV}; prefer the variable, since "
        "arguments show in the process list)",
    )
    parser.add_argument(
        "--description", default=default(None),
        help="a description of this session, for the gateway's logs",
    )
    parser.add_argument(
        "--timeout", type=_seconds, default=default(DEFAULT_TIMEOUT), metavar="SECONDS",
        help="give up when connecting and the operation take longer "
        f"(default: {DEFAULT_TIMEOUT:g})",
    )


def _parser() -> argparse.ArgumentParser:
    parser = _Parser(
        prog=PROG,
        description="Control a remote Halcyx system through its WebSocket gateway: run one\n"
        "operation and print its outcome as JSON on stdout.",
        epilog=EPILOG,
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    parser.add_argument("--version", action="version", version=f"%(prog)s {_version()}")
    _add_global_options(parser, after_command=False)
    # The same options after the command (`halcyx info --url ...`).
    global_options = argparse.ArgumentParser(add_help=False)
    _add_global_options(global_options, after_command=True)
    commands = parser.add_subparsers(dest="command", metavar="COMMAND", required=True)

    def command(name: str, handler: Handler, help: str, description: str) -> argparse.ArgumentParser:
        sub = commands.add_parser(
            name, help=help, description=description, parents=[global_options],
            formatter_class=argparse.RawDescriptionHelpFormatter,
        )
        sub.set_defaults(handler=handler)
        return sub

    command(
        "info", _info, help="print the system's serial, version and name",
        description='Print {"serial", "version", "name"} of the remote system.',
    )
    query = command(
        "query", _query, help="run a GraphQL document and print the response",
        description="Run a GraphQL document and print the whole response "
        '({"data", "errors"}).\n\n'
        f"Exits with {EXIT_GRAPHQL_ERRORS} when the response carries GraphQL errors; they "
        "are also listed on stderr.",
    )
    query.add_argument(
        "document", metavar="DOCUMENT",
        help="the document; '-' reads it from stdin, '@FILE' from FILE",
    )
    query.add_argument(
        "--variables", type=_json_object, metavar="JSON",
        help="the document's variables, a JSON object",
    )
    start = command(
        "start-script", _start_script, help="start a script",
        description='Start the script at PATH; prints {"script", "action"}.',
    )
    start.add_argument("path", metavar="PATH", help="the script's path, e.g. /scripts/lights.js")
    stop = command(
        "stop-script", _stop_script, help="stop a script",
        description='Stop the script at PATH; prints {"script", "action"}.',
    )
    stop.add_argument("path", metavar="PATH", help="the script's path")
    post = command(
        "post", _post, help="post a JSON message on a channel",
        description='Post a JSON message on CHANNEL; prints {"posted": CHANNEL}.',
    )
    post.add_argument("channel", metavar="CHANNEL", help="the channel's name")
    post.add_argument(
        "message", metavar="JSON",
        help="the message, any JSON value; '-' reads it from stdin, '@FILE' from FILE",
    )
    play = command(
        "play", _play, help="play a project's sequence",
        description='Start playing the sequence of PROJECT; prints {"id"} of the sequence.',
    )
    play.add_argument("project", metavar="PROJECT", help="the project's path, e.g. /projects/show")
    return parser


def _info(system: sync.Halcyx, args: argparse.Namespace, timeout: float) -> Outcome:
    info = system.query_system_info(timeout=timeout)
    return Outcome({"serial": info.serial, "version": info.version, "name": info.name})


def _graphql_error_line(error: Any) -> str:
    if not isinstance(error, dict):
        return f"GraphQL error: {json.dumps(error, ensure_ascii=False)}"
    path = error.get("path")
    where = " at " + ".".join(str(p) for p in path) if isinstance(path, list) and path else ""
    return f"GraphQL error{where}: {error.get('message')}"


def _query(system: sync.Halcyx, args: argparse.Namespace, timeout: float) -> Outcome:
    # The response as the gateway sent it: its data, and its errors when it has any.
    try:
        data = system.query_data(args.document, args.variables, timeout=timeout)
    except (TypeError, ValueError) as error:
        raise sync.HalcyxError(f"--variables cannot be sent: {error}") from None
    except sync.HalcyxError as error:
        if error.kind == "graphql":
            errors = error.graphql_errors or []
            return Outcome({"data": error.data, "errors": errors}, [_graphql_error_line(e) for e in errors])
        if error.kind == "no_data":
            return Outcome({"data": None, "errors": None})
        raise
    return Outcome({"data": data, "errors": None})


def _start_script(system: sync.Halcyx, args: argparse.Namespace, timeout: float) -> Outcome:
    system.start_script(args.path, timeout=timeout)
    return Outcome({"script": args.path, "action": "started"})


def _stop_script(system: sync.Halcyx, args: argparse.Namespace, timeout: float) -> Outcome:
    system.stop_script(args.path, timeout=timeout)
    return Outcome({"script": args.path, "action": "stopped"})


def _post(system: sync.Halcyx, args: argparse.Namespace, timeout: float) -> Outcome:
    system.post_message(args.channel, args.message, timeout=timeout)
    return Outcome({"posted": args.channel})


def _play(system: sync.Halcyx, args: argparse.Namespace, timeout: float) -> Outcome:
    sequence = system.play_sequence(args.project, timeout=timeout)
    return Outcome({"id": sequence.id})


def _run(args: argparse.Namespace, token: str) -> Outcome:
    # --timeout bounds connecting and the operation together.
    deadline = time.monotonic() + args.timeout
    try:
        system = sync.connect(args.url, token, args.description, timeout=args.timeout)
    except sync.HalcyxError as error:
        raise sync.HalcyxError(f"cannot connect to {args.url}: {error}") from None
    handler: Handler = args.handler
    # Closed on the way out, so the gateway sees a normal closure.
    with system:
        return handler(system, args, max(deadline - time.monotonic(), 1e-3))


def _read_argument(parser: argparse.ArgumentParser, source: str, what: str) -> str:
    if source == "-":
        return sys.stdin.read()
    if source.startswith("@"):
        try:
            with open(source[1:], encoding="utf-8") as file:
                return file.read()
        except (OSError, UnicodeDecodeError) as error:
            parser.error(f"cannot read the {what} from {source[1:]!r}: {error}")
    return source


def _seconds_text(seconds: float) -> str:
    return f"{seconds:g} second" + ("" if seconds == 1 else "s")


def _error(message: str) -> None:
    print(f"{PROG}: error: {message}", file=sys.stderr)


def _print_json(value: Any) -> None:
    print(json.dumps(value, indent=2, ensure_ascii=False))


def main(argv: Sequence[str] | None = None) -> int:
    parser = _parser()
    args = parser.parse_args(argv)
    token = args.token if args.token is not None else os.environ.get(TOKEN_ENV, "")
    if not token:
        parser.error(f"no token: set {TOKEN_ENV} (or pass --token)")
    # The library names any URL it cannot use; one without a scheme is a slip worth naming.
    if "://" not in args.url:
        parser.error(f"the URL {args.url!r} has no scheme; did you mean ws://{args.url}?")
    if args.command == "query":
        args.document = _read_argument(parser, args.document, "document")
    elif args.command == "post":
        message = _read_argument(parser, args.message, "message")
        try:
            args.message = _json_text(message)
        except argparse.ArgumentTypeError as error:
            parser.error(f"argument JSON: {error}")

    def scrub(text: str) -> str:
        return text.replace(token, "<token>")

    try:
        outcome = _run(args, token)
    except sync.HalcyxError as error:
        _error(scrub(str(error)))
        return EXIT_FAILED
    except TimeoutError:
        _error(f"no answer from {args.url} within {_seconds_text(args.timeout)}")
        return EXIT_FAILED
    except KeyboardInterrupt:
        _error("interrupted")
        return EXIT_INTERRUPTED
    _print_json(outcome.output)
    for line in outcome.graphql_errors:
        _error(scrub(line))
    return EXIT_GRAPHQL_ERRORS if outcome.graphql_errors else 0
