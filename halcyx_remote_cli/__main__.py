"""`python -m halcyx_remote_cli` runs the `halcyx` command."""

import sys

from .cli import main

sys.exit(main())
