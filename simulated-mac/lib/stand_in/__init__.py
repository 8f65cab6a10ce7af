"""The bodies of the simulated Mac's most used stand-ins (bin/ holds their launchers), and what
several of them share: the failure they stop with and the state directory they answer from."""
import os

STATE = "/var/lib/vesk-simulated/root"


class Failure(Exception):
    def __init__(self, message, status=1):
        super().__init__(message)
        self.status = status


def root():
    return os.environ.get("VESK_SIMULATED_ROOT") or os.path.realpath(STATE)
