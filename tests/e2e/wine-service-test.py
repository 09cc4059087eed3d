#!/usr/bin/env python3
"""The Windows service program under Wine's service control manager.

Installs Tarnwick.exe as a service, starts it through the manager, sends TCP
and UDP traffic from the Linux side through its reflectors to backends of our
own, stops it, checks the ports are closed and the logs written, and removes
it. Runs in a fresh Wine prefix with one persistent wineserver, ended at the
end (Wine's service manager lives as long as that session).

usage: wine-service-test.py <Tarnwick.exe> <work folder>
"""

import os
import shutil
import socket
import subprocess
import sys
import threading
import time

WAIT = 60  # seconds; every wait below is bounded by it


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


def main():
    exe, work = sys.argv[1], os.path.abspath(sys.argv[2])
    shutil.rmtree(work, ignore_errors=True)
    # A service gets the system's environment, not ours: the settings go to
    # the machine-wide application-data folder of the prefix itself.
    prefix = os.path.join(work, "prefix")
    data = os.path.join(prefix, "drive_c", "ProgramData")
    os.makedirs(prefix)
    shutil.copy(exe, os.path.join(work, "Tarnwick.exe"))
    env = dict(os.environ, WINEPREFIX=prefix, WINEDEBUG="-all", WINEDLLOVERRIDES="mscoree,mshtml=")
    env.pop("TARNWICK_COMMON_APPDATA", None)
    env.pop("DISPLAY", None)
    env.pop("WAYLAND_DISPLAY", None)

    def wine(*args):
        # Output goes through a file: a pipe would be held open by the
        # processes Wine starts on the way (the service among them).
        with open(os.path.join(work, "wine.out"), "w+") as out:
            result = subprocess.run(["wine", *args], env=env, stdin=subprocess.DEVNULL, stdout=out,
                                    stderr=subprocess.DEVNULL, timeout=WAIT)
            out.seek(0)
            result.stdout = out.read()
        return result

    # The backends the reflectors forward to.
    tcp_backend = socket.socket()
    tcp_backend.bind(("127.0.0.1", 0))
    tcp_backend.listen(8)
    udp_backend = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    udp_backend.bind(("127.0.0.1", 0))
    udp_backend.settimeout(WAIT)

    def serve_tcp():
        # The readiness probes arrive here too, and end without a word.
        tcp_backend.settimeout(WAIT)
        while True:
            conn, _ = tcp_backend.accept()
            with conn:
                conn.settimeout(WAIT)
                if conn.recv(100) == b"ping":
                    conn.sendall(b"pong")
                    return

    def serve_udp():
        data, sender = udp_backend.recvfrom(100)
        udp_backend.sendto(b"answer:" + data, sender)

    web_port, dns_port = free_port(socket.SOCK_STREAM), free_port(socket.SOCK_DGRAM)
    def quiet(*command, timeout=WAIT):
        subprocess.run(list(command), env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=timeout)

    quiet("wineserver", "-p")
    try:
        quiet("wineboot", "-i", timeout=WAIT * 3)
        # The first session's service manager keeps its database locked while
        # it starts the prefix's own services; a new session starts clean.
        quiet("wineserver", "-k")
        quiet("wineserver", "-p")
        os.makedirs(os.path.join(data, "Tarnwick"), exist_ok=True)
        with open(os.path.join(data, "Tarnwick", "reflectors.ini"), "w", newline="\r\n") as f:
            f.write(f"""[Reflectors]
Web=
Dns=
[Web]
Type=0
MappedPort={tcp_backend.getsockname()[1]}
MappedHost=127.0.0.1
[Web.Bindings]
Web.Bindings.0=
[Web.Bindings.0]
IP=127.0.0.1
Port={web_port}
[Dns]
Type=1
MappedPort={udp_backend.getsockname()[1]}
MappedHost=localhost
[Dns.Bindings]
Dns.Bindings.0=
[Dns.Bindings.0]
IP=127.0.0.1
Port={dns_port}
""")
        exe_win = "Z:" + os.path.join(work, "Tarnwick.exe").replace("/", "\\")
        # Started by hand, not by the manager: the connect failure goes to the
        # event log under the executable's file name (Wine traces the entry).
        with open(os.path.join(work, "eventlog.out"), "w+") as out:
            subprocess.run(["wine", exe_win], env=dict(env, WINEDEBUG="fixme+advapi,err+eventlog"),
                           stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=out, timeout=WAIT)
            out.seek(0)
            trace = out.read()
        if 'RegisterEventSourceW ((null),L"Tarnwick.exe")' not in trace or "(1063)" not in trace:
            raise SystemExit(f"FAILED: event-log entry of a start by hand:\n{trace}")
        result = wine(exe_win, "/INSTALL", "/SILENT")
        if result.returncode != 0:
            raise SystemExit(f"FAILED: install exited {result.returncode}")
        # Wine's service manager may still be busy with its own start-up.
        wait_until(lambda: "TarnwickService" in wine("sc", "query", "TarnwickService").stdout,
                   "the service to be registered")
        wait_until(lambda: "START_PENDING" in wine("sc", "start", "TarnwickService").stdout
                   or listening(web_port), "the service manager to start the service")
        wait_until(lambda: listening(web_port), "the TCP reflector to listen")
        threads = [threading.Thread(target=serve_tcp), threading.Thread(target=serve_udp)]
        for t in threads:
            t.start()

        with socket.create_connection(("127.0.0.1", web_port), timeout=WAIT) as client:
            client.sendall(b"ping")
            if client.recv(100) != b"pong":
                raise SystemExit("FAILED: TCP answer")
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as client:
            client.settimeout(WAIT)
            client.sendto(b"q", ("127.0.0.1", dns_port))
            answer, sender = client.recvfrom(100)
            if answer != b"answer:q" or sender[1] != dns_port:
                raise SystemExit(f"FAILED: UDP answer {answer!r} from {sender}")
        for t in threads:
            t.join(WAIT)

        log = os.path.join(data, "Tarnwick", "log", "Web.log")
        wait_until(lambda: os.path.exists(log) and "Disconnect: 127.0.0.1: " in open(log).read(),
                   "the disconnect line")
        wine("sc", "stop", "TarnwickService")
        wait_until(lambda: "STOPPED" in wine("sc", "query", "TarnwickService").stdout, "the service to stop")
        if listening(web_port):
            raise SystemExit("FAILED: TCP port still open after the stop")
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as probe:
            probe.bind(("127.0.0.1", dns_port))  # fails if the UDP binding were still held

        text = open(log, newline="").read()
        for expected in ("|LOG|Starting Web", "|LOG|Connect: 127.0.0.1: ", "|LOG|Disconnect: 127.0.0.1: "):
            if expected not in text:
                raise SystemExit(f"FAILED: {expected!r} not in Web.log:\n{text}")
        if "\r\n" not in text:
            raise SystemExit("FAILED: log lines not ended by CR LF")
        dns_log = open(os.path.join(data, "Tarnwick", "log", "Dns.log")).read()
        if "|LOG|Starting Dns" not in dns_log or "Connect" in dns_log:
            raise SystemExit(f"FAILED: Dns.log:\n{dns_log}")

        result = wine(exe_win, "/UNINSTALL", "/SILENT")
        if result.returncode != 0:
            raise SystemExit(f"FAILED: uninstall exited {result.returncode}")
        if "TarnwickService" in wine("sc", "query", "TarnwickService").stdout:
            raise SystemExit("FAILED: still registered after uninstall")
        print("Windows service under Wine: ok")
    finally:
        quiet("wineserver", "-k")


if __name__ == "__main__":
    main()
