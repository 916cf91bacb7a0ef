#!/usr/bin/env python3
"""Writes one input event into a brevane input-event FIFO (under scripts/run).

    write_event.py <fifo> <code> <value> [type]

The tamper switch is code 7 on .../platform-anti_tamper-event, the Wiegand hold
input code 5 on .../platform-wiegand_hld-event (paths under READER_ROOT).
"""
import os
import stat
import struct
import sys


def main():
    if len(sys.argv) not in (4, 5):
        sys.exit(__doc__)
    path, code, value = sys.argv[1], int(sys.argv[2], 0), int(sys.argv[3], 0)
    ev_type = int(sys.argv[4], 0) if len(sys.argv) == 5 else 5
    if not os.path.exists(path):
        os.makedirs(os.path.dirname(path), exist_ok=True)
        os.mkfifo(path, 0o600)
    if not stat.S_ISFIFO(os.stat(path).st_mode):
        sys.exit(f"{path} is not a FIFO")
    record = struct.pack("<qqHHi", 0, 0, ev_type, code, value)
    fd = os.open(path, os.O_WRONLY | os.O_NONBLOCK)
    try:
        os.write(fd, record)
    finally:
        os.close(fd)


if __name__ == "__main__":
    main()
