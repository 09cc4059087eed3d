"""One Wine session for a whole-program test under Wine's service manager.

A fresh prefix with one persistent wineserver, started clean and ended at the
end (Wine's service manager lives as long as that session), and the bounded
waits and loopback probes the tests share.
"""

import os
import socket
import subprocess
import time

WAIT = 60  # seconds; every wait of these tests is bounded by it


def free_port(kind):
    with socket.socket(socket.AF_INET, kind) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_until(predicate, what):
    deadline = time.monotonic() + WAIT
    while time.monotonic() < deadline:
        if predicate():
            return
        time.sleep(0.05)
    raise SystemExit(f"FAILED: timed out waiting for {what}")


def listening(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=1):
            return True
    except OSError:
        return False


class WineSession:
    """A fresh prefix in APrefix; `with` starts its session and ends it."""

    def __init__(self, prefix):
        self.prefix = prefix
        os.makedirs(prefix)
        # A service gets the system's environment, not ours: nothing of the
        # test's own data folder may leak into the session.
        # No menu entries of the host's desktop for shortcuts made in the prefix.
        self.env = dict(os.environ, WINEPREFIX=prefix, WINEDEBUG="-all",
                        WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d")
        for name in ("TARNWICK_COMMON_APPDATA", "DISPLAY", "WAYLAND_DISPLAY"):
            self.env.pop(name, None)
        self.output = os.path.join(os.path.dirname(prefix), "wine.out")

    def quiet(self, *command, timeout=WAIT):
        subprocess.run(list(command), env=self.env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=timeout)

    def wine(self, *args):
        """Runs a Windows program; its output in .stdout, its status in .returncode."""
        # Output goes through a file: a pipe would be held open by the
        # processes Wine starts on the way (a service among them).
        with open(self.output, "w+") as out:
            result = subprocess.run(["wine", *args], env=self.env, stdin=subprocess.DEVNULL, stdout=out,
                                    stderr=subprocess.DEVNULL, timeout=WAIT * 3)
            out.seek(0)
            result.stdout = out.read()
        return result

    @staticmethod
    def windows_path(path):
        """The path as Windows programs see it (drive Z: is the Linux root)."""
        return "Z:" + os.path.abspath(path).replace("/", "\\")

    def __enter__(self):
        self.quiet("wineserver", "-p")
        self.quiet("wineboot", "-i", timeout=WAIT * 3)
        # The first session's service manager keeps its database locked while
        # it starts the prefix's own services; a new session starts clean.
        self.quiet("wineserver", "-k")
        self.quiet("wineserver", "-p")
        return self

    def __exit__(self, *exc):
        self.quiet("wineserver", "-k")
        return False
