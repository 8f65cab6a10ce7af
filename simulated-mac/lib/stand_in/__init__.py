"""The bodies of the simulated Mac's most used stand-ins (bin/ holds their launchers), and what
several of them share: the failure they stop with, the state directory they answer from and the
code signature's SuperBlob."""
import os
import struct

STATE = "/var/lib/vesk-simulated/root"
SUPERBLOB = 0xFADE0CC0


class Failure(Exception):
    def __init__(self, message, status=1):
        super().__init__(message)
        self.status = status


def root():
    return os.environ.get("VESK_SIMULATED_ROOT") or os.path.realpath(STATE)


def superblob(entries):
    """A SuperBlob of (slot, blob) entries, in their order."""
    head = 12 + 8 * len(entries)
    index, body = b"", b""
    for slot, data in entries:
        index += struct.pack(">II", slot, head + len(body))
        body += data
    return struct.pack(">III", SUPERBLOB, head + len(body), len(entries)) + index + body
