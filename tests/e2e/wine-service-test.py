#!/usr/bin/env python3
"""The Windows service program under Wine's service control manager.

Installs Tarnwick.exe as a service, starts it through the manager, sends TCP
and UDP traffic from the Linux side through its reflectors to backends of our
own, has it read its settings again through the parameter-change control (a
reflector added to the file starts, the running one keeps its connection),
stops it, checks the ports are closed and the logs written, and removes
it. Runs in a fresh Wine prefix with one persistent wineserver, ended at the
end (Wine's service manager lives as long as that session).

usage: wine-service-test.py <Tarnwick.exe> <work folder> <send_service_control.exe>
"""

import os
import shutil
import socket
import subprocess
import sys
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from wine_session import WAIT, WineSession, free_port, listening, wait_until  # noqa: E402


def main():
    exe, work, send_control = sys.argv[1], os.path.abspath(sys.argv[2]), os.path.abspath(sys.argv[3])
    shutil.rmtree(work, ignore_errors=True)
    session = WineSession(os.path.join(work, "prefix"))
    data = os.path.join(session.prefix, "drive_c", "ProgramData")
    shutil.copy(exe, os.path.join(work, "Tarnwick.exe"))
    shutil.copy(send_control, os.path.join(work, "send_service_control.exe"))
    wine = session.wine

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
    with session:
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
        exe_win = session.windows_path(os.path.join(work, "Tarnwick.exe"))
        # Started by hand, not by the manager: the connect failure goes to the
        # event log under the executable's file name (Wine traces the entry).
        with open(os.path.join(work, "eventlog.out"), "w+") as out:
            subprocess.run(["wine", exe_win], env=dict(session.env, WINEDEBUG="fixme+advapi,err+eventlog"),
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

        # A reload by the parameter-change control: a reflector added to the
        # file starts; a connection of the unchanged one goes on.
        more_port = free_port(socket.SOCK_STREAM)
        held = socket.create_connection(("127.0.0.1", web_port), timeout=WAIT)
        held_backend, _ = tcp_backend.accept()
        held_backend.settimeout(WAIT)
        settings = os.path.join(data, "Tarnwick", "reflectors.ini")
        text = open(settings).read().replace("Dns=\n", "Dns=\nMore=\n", 1)
        with open(settings, "w", newline="\r\n") as f:
            f.write(text + f"""[More]
MappedPort={tcp_backend.getsockname()[1]}
MappedHost=127.0.0.1
[More.Bindings]
More.Bindings.0=
[More.Bindings.0]
IP=127.0.0.1
Port={more_port}
""")
        result = wine(session.windows_path(os.path.join(work, "send_service_control.exe")), "TarnwickService", "6")
        if result.returncode != 0:
            raise SystemExit(f"FAILED: the parameter-change control was refused ({result.returncode})")
        wait_until(lambda: listening(more_port), "the reflector added by the reload to listen")
        held.sendall(b"still")
        if held_backend.recv(100) != b"still":
            raise SystemExit("FAILED: the unchanged reflector's connection did not survive the reload")
        held.close()
        held_backend.close()
        # /reload asks through the service's pipe and tells each reflector's lot.
        result = wine(exe_win, "/reload")
        if result.returncode != 0 or "Web: " not in result.stdout:
            raise SystemExit(f"FAILED: /reload through the pipe exited {result.returncode}: "
                             f"{result.stdout!r} {result.stderr!r}")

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


if __name__ == "__main__":
    main()
