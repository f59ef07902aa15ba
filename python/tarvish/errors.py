"""What an operation raises, all under TarvishError."""

from __future__ import annotations

import os

from .header import Command


class TarvishError(Exception):
    """Base of every error this package raises for a call."""


class ArgumentError(TarvishError, ValueError):
    """An argument refused before anything was sent: by this package's checks, or by
    the library's own (its result -22)."""


class ArgumentTypeError(TarvishError, TypeError):
    """An argument of the wrong type; nothing was sent."""


class DeviceError(TarvishError, OSError):
    """The ioctl failed (the library printed its error line), or the device did not open."""

    def __init__(self, error: int, function: str, command: Command | None, result: int = -1):
        super().__init__(error, f"{function}: {os.strerror(error) if error else 'failed'}")
        self.function = function
        self.command = command
        self.result = result  # the library's return value, normally -1


class DriverRefused(TarvishError):
    """The driver refused the command: `code` is its result byte, 1..255."""

    def __init__(self, code: int, function: str, command: Command, name: str | None = None):
        self.code = code
        self.function = function
        self.command = command
        self.name = name  # from the driver profile in TARVISH_PROFILE, when it names the code
        shown = f"{code} ({name})" if name else str(code)
        super().__init__(f"{function}: {command.c_name} refused by the driver with code {shown}")

    @property
    def operation(self) -> str:
        return self.function
