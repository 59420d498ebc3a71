"""The `halcyx` command: one operation on a remote Halcyx system per call, through the
halcyx_remote module. Run `halcyx --help` (or `python -m halcyx_remote_cli --help`)."""
