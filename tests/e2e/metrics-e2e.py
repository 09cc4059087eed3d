#!/usr/bin/env python3
"""The service program's metrics page against a scripted run.

Runs TARNWICK_EXE in the foreground with a settings file of four reflectors
(an echoing TCP one, a TCP one whose mapped host refuses, a TCP one whose port
is taken, an echoing UDP one) and TARNWICK_METRICS on loopback, makes known
traffic, then parses /metrics with the Prometheus client library's parser and
checks every counter against the traffic and against `Tarnwick -status -json`.
Every wait is bounded. Exit status 0 when everything matches, 77 when the
parser is missing.
"""

import json
import os
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.request

try:
    from prometheus_client.parser import text_string_to_metric_families
except ImportError:
    print("python3-prometheus-client is not installed")
    sys.exit(77)

WAIT = 20


def free_port(kind=socket.SOCK_STREAM):
    with socket.socket(socket.AF_INET, kind) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def tcp_echo(listener):
    def serve(conn):
        with conn:
            conn.settimeout(WAIT)
            while True:
                data = conn.recv(65536)
                if not data:
                    return
                conn.sendall(data)

    while True:
        try:
            conn, _ = listener.accept()
        except OSError:
            return
        threading.Thread(target=serve, args=(conn,), daemon=True).start()


def udp_echo(sock):
    while True:
        try:
            data, peer = sock.recvfrom(65536)
        except OSError:
            return
        sock.sendto(data, peer)


def until(what, check):
    deadline = time.monotonic() + WAIT
    while time.monotonic() < deadline:
        value = check()
        if value:
            return value
        time.sleep(0.05)
    raise SystemExit("timed out waiting for " + what)


def fetch(url):
    try:
        with urllib.request.urlopen(url, timeout=5) as answer:
            return answer.status, answer.headers.get("Content-Type"), answer.read().decode()
    except urllib.error.HTTPError as e:
        return e.code, None, ""
    except OSError:
        return None, None, ""


def samples(text):
    found = {}
    for family in text_string_to_metric_families(text):
        for sample in family.samples:
            key = (sample.name,) + tuple(sorted(sample.labels.items()))
            found[key] = sample.value
    return found


def main():
    exe = sys.argv[1]
    backend = socket.socket()
    backend.bind(("127.0.0.1", 0))
    backend.listen(16)
    threading.Thread(target=tcp_echo, args=(backend,), daemon=True).start()
    udp_backend = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    udp_backend.bind(("127.0.0.1", 0))
    threading.Thread(target=udp_echo, args=(udp_backend,), daemon=True).start()
    taken = socket.socket()
    taken.bind(("127.0.0.1", 0))
    taken.listen(1)

    web, dead, dns, metrics = free_port(), free_port(), free_port(socket.SOCK_DGRAM), free_port()
    refusing = free_port()

    def reflector(name, kind, port, mapped):
        return (f"[{name}]\nEnabled=1\nType={kind}\nMappedHost=127.0.0.1\nMappedPort={mapped}\n"
                f"[{name}.Bindings]\n{name}.Bindings.0=\n[{name}.Bindings.0]\nIP=127.0.0.1\nPort={port}\n")

    with tempfile.TemporaryDirectory() as data:
        os.makedirs(os.path.join(data, "Tarnwick"))
        with open(os.path.join(data, "Tarnwick", "reflectors.ini"), "w") as f:
            f.write("[Reflectors]\nWeb=\nDead=\nBusy=\nDns=\n" +
                    reflector("Web", 0, web, backend.getsockname()[1]) +
                    reflector("Dead", 0, dead, refusing) +
                    reflector("Busy", 0, taken.getsockname()[1], backend.getsockname()[1]) +
                    reflector("Dns", 1, dns, udp_backend.getsockname()[1]))
        env = dict(os.environ, TARNWICK_COMMON_APPDATA=data, TARNWICK_METRICS=f"127.0.0.1:{metrics}")
        env.pop("NOTIFY_SOCKET", None)
        service = subprocess.Popen([exe], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        try:
            url = f"http://127.0.0.1:{metrics}/metrics"
            until("the metrics page", lambda: fetch(url)[0] == 200)
            status, kind, _ = fetch(f"http://127.0.0.1:{metrics}/")
            assert status == 404, status

            # Three connections with known bytes, each echoed back whole.
            sent = 0
            for size in (1000, 20000, 300000):
                with socket.create_connection(("127.0.0.1", web), timeout=WAIT) as c:
                    payload = os.urandom(size)
                    c.sendall(payload)
                    c.shutdown(socket.SHUT_WR)
                    back = b""
                    while True:
                        chunk = c.recv(65536)
                        if not chunk:
                            break
                        back += chunk
                    assert back == payload, (size, len(back))
                    sent += size
            # One connect to a mapped host that refuses.
            with socket.create_connection(("127.0.0.1", dead), timeout=WAIT) as c:
                c.settimeout(WAIT)
                assert c.recv(1) == b""
            # Two answered datagrams.
            with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as u:
                u.settimeout(WAIT)
                for text in (b"one", b"three"):
                    u.sendto(text, ("127.0.0.1", dns))
                    assert u.recvfrom(100)[0] == text

            def settled():
                status, kind, text = fetch(url)
                found = samples(text)
                if (found.get(("tarnwick_connections_active", ("reflector", "Web"))) == 0 and
                        found.get(("tarnwick_connect_failures_total", ("reflector", "Dead"))) == 1 and
                        found.get(("tarnwick_answers_relayed_total", ("reflector", "Dns"))) == 2):
                    return kind, found
                return None

            kind, found = until("the counters to settle", settled)
            assert kind.startswith("text/plain; version=0.0.4"), kind
            answer = subprocess.run([exe, "-status", "-json"], env=env, capture_output=True, timeout=WAIT,
                                    check=True, text=True).stdout
            reflectors = {r["name"]: r for r in json.loads(answer)["reflectors"]}

            def value(name, reflector, **labels):
                return found.get((name,) + tuple(sorted(dict(labels, reflector=reflector).items())))

            expected = [
                (("tarnwick_reflector_up", "Web"), {"type": "tcp"}, 1, None),
                (("tarnwick_reflector_up", "Busy"), {"type": "tcp"}, 0, None),
                (("tarnwick_reflector_up", "Dns"), {"type": "udp"}, 1, None),
                (("tarnwick_connections_total", "Web"), {}, 3, "total"),
                (("tarnwick_connections_active", "Web"), {}, 0, "active"),
                (("tarnwick_connections_refused_total", "Web"), {}, 0, "refused"),
                (("tarnwick_connect_failures_total", "Web"), {}, 0, "connect_failures"),
                (("tarnwick_bytes_total", "Web"), {"direction": "in"}, sent, "bytes_in"),
                (("tarnwick_bytes_total", "Web"), {"direction": "out"}, sent, "bytes_out"),
                (("tarnwick_connections_total", "Dead"), {}, 1, "total"),
                (("tarnwick_connect_failures_total", "Dead"), {}, 1, "connect_failures"),
                (("tarnwick_datagrams_received_total", "Dns"), {}, 2, "datagrams"),
                (("tarnwick_answers_relayed_total", "Dns"), {}, 2, "answers"),
                (("tarnwick_datagrams_unanswered_total", "Dns"), {}, 0, "unanswered"),
                (("tarnwick_datagrams_dropped_total", "Dns"), {}, 0, "dropped"),
                (("tarnwick_bytes_total", "Dns"), {"direction": "in"}, 8, "bytes_in"),
                (("tarnwick_bytes_total", "Dns"), {"direction": "out"}, 8, "bytes_out"),
            ]
            failures = []
            for (name, reflector), labels, want, key in expected:
                got = value(name, reflector, **labels)
                if got != want:
                    failures.append(f"{name}{{{reflector} {labels}}} = {got}, expected {want}")
                if key is not None and reflectors[reflector][key] != want:
                    failures.append(f"-status {reflector}.{key} = {reflectors[reflector][key]}, expected {want}")
            busy = value("tarnwick_binding_listening", "Busy", address="127.0.0.1",
                         port=str(taken.getsockname()[1]))
            if busy != 0:
                failures.append(f"Busy's binding listening = {busy}")
            if failures:
                print("\n".join(failures))
                print(fetch(url)[2])
                return 1
            print("metrics match the traffic and -status")
            return 0
        finally:
            service.send_signal(signal.SIGTERM)
            try:
                service.wait(WAIT)
            except subprocess.TimeoutExpired:
                service.kill()
                service.wait()


if __name__ == "__main__":
    sys.exit(main())
