#!/usr/bin/env python3
"""Scale and memory of one TCP reflector, beyond what the forwarder benchmark
measures: many concurrent idle connections, and memory after bursts.

    bench/tcp-scale.py BUILD/programs/Tarnwick FWDBENCH [--idle 20000] [--burst 9000] [--bursts 5]

FWDBENCH is the harness's load tool (the harness compiles it into its work
directory: /tmp/fwdbench-work/fwdbench). Run as root: the open-files limit is
raised for the reflector and the clients. All traffic is on 127.0.0.1.

Prints, as JSON lines:
  idle:   connections opened and verified by an echo, RSS before and with them,
          KB per connection, whether new connections were served meanwhile,
          and the verification after the hold
  bursts: RSS after each burst of connections opened, verified and closed,
          and a minute after the last one
"""
import argparse
import json
import os
import resource
import shutil
import socket
import subprocess
import sys
import tempfile
import time

INI = """[Reflectors]
Scale=

[Scale]
Enabled=1
Type=0
MappedPort={backend}
MappedHost=127.0.0.1

[Scale.Bindings]
Scale.Bindings.0=

[Scale.Bindings.0]
IP=127.0.0.1
Port={port}
"""


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def rss_kb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def wait_listening(port, deadline=10.0):
    end = time.monotonic() + deadline
    while time.monotonic() < end:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.5).close()
            return True
        except OSError:
            time.sleep(0.05)
    return False


def idle_client(tool, port, count):
    """Starts tcp-idle; returns the process and its first JSON line."""
    p = subprocess.Popen([tool, "tcp-idle", "-p", str(port), "-n", str(count), "-i", "64"],
                         stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    line = p.stdout.readline()
    return p, json.loads(line) if line.strip() else {}


def finish_idle(p):
    out, _ = p.communicate("\n", timeout=300)
    lines = [json.loads(l) for l in out.splitlines() if l.strip()]
    return lines[-1] if lines else {}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("tarnwick")
    ap.add_argument("fwdbench")
    ap.add_argument("--idle", type=int, default=20000)
    ap.add_argument("--burst", type=int, default=9000)
    ap.add_argument("--bursts", type=int, default=5)
    ap.add_argument("--settle", type=float, default=60.0, help="seconds after the last burst")
    args = ap.parse_args()

    # The reflector holds two descriptors per connection.
    needed = 2 * max(args.idle, args.burst) + 1000
    hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
    if hard != resource.RLIM_INFINITY and hard < needed:
        try:
            resource.setrlimit(resource.RLIMIT_NOFILE, (needed, needed))
        except (ValueError, OSError):
            sys.exit(f"{needed} open files are needed and the hard limit is {hard}, which this process "
                     "may not raise; run with fewer connections")
    else:
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    work = tempfile.mkdtemp(prefix="tarnwick-scale-")
    backend_port, port = free_port(), free_port()
    os.makedirs(f"{work}/Tarnwick")
    with open(f"{work}/Tarnwick/reflectors.ini", "w") as f:
        f.write(INI.format(backend=backend_port, port=port))
    backend = subprocess.Popen([args.fwdbench, "tcp-echo", "-p", str(backend_port)],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    env = dict(os.environ, TARNWICK_COMMON_APPDATA=work)
    ours = subprocess.Popen([args.tarnwick], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        if not wait_listening(port):
            sys.exit("the reflector did not listen")
        time.sleep(0.5)
        base = rss_kb(ours.pid)

        p, opened = idle_client(args.fwdbench, port, args.idle)
        held = rss_kb(ours.pid)
        # New connections are served while the idle ones are held.
        served, started = 0, time.monotonic()
        for i in range(200):
            try:
                with socket.create_connection(("127.0.0.1", port), timeout=5) as c:
                    c.sendall(b"new %04d" % i)
                    got = b""
                    while len(got) < 8:
                        chunk = c.recv(8 - len(got))
                        if not chunk:
                            break
                        got += chunk
                    served += got == b"new %04d" % i
            except OSError:
                pass
        served_ms = round((time.monotonic() - started) * 1000)
        after = finish_idle(p)
        verified = opened.get("verified", 0)
        print(json.dumps({"idle": {"opened": opened, "after_hold": after, "rss_base_kb": base, "rss_held_kb": held,
                                   "kb_per_conn": round((held - base) / max(1, verified), 2),
                                   "new_served_meanwhile": f"{served}/200 in {served_ms} ms"}}), flush=True)

        samples = []
        for i in range(args.bursts):
            p, opened = idle_client(args.fwdbench, port, args.burst)
            peak = rss_kb(ours.pid)
            finish_idle(p)
            time.sleep(1)
            samples.append({"burst": i + 1, "verified": opened.get("verified", 0), "rss_peak_kb": peak,
                            "rss_after_kb": rss_kb(ours.pid)})
        time.sleep(args.settle)
        print(json.dumps({"bursts": samples, "rss_base_kb": base,
                          f"rss_after_{int(args.settle)}s_kb": rss_kb(ours.pid)}), flush=True)
    finally:
        ours.terminate()
        backend.terminate()
        ours.wait(timeout=30)
        backend.wait(timeout=30)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
