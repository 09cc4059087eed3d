#!/usr/bin/env python3
"""What one short TCP connection makes the kernel do, per forwarder, counted:

    bench/tcp-kernel.py [--capture] [--strace|--syscalls] [--runs N] FWDBENCH CONC SECS NAME=START_SCRIPT...

(NAME=direct: no forwarder, the clients talk to the backend themselves.)
Each forwarder runs in a network namespace of its own with only loopback, so
the kernel's TCP counters (nstat) hold nothing but the benchmark's traffic:
the echo backend of the forwarder benchmark, the forwarder (started by its
start script, as ../shared/bench starts it; for ours set OURS_BIN), and CONC
clients that connect, send 64 bytes, read the echo and the backend's close,
and close, for SECS seconds. Every connection a client starts is finished, so
every count is divided by the connections made. Prints one JSON line per run:

- the kernel's TCP counters per connection (segments, resets, retransmits,
  delayed and pure acknowledgements, TIME_WAIT sockets made);
- the forwarder's CPU per connection (all threads of its process tree, from
  the scheduler's own nanosecond count) and the user share of it (utime and
  stime ticks), which is as noisy as the machine, and its threads' sleeps
  (voluntary context switches) and preemptions per connection;
- with --capture, the segments of each leg (client to forwarder and back,
  forwarder to backend and back) by kind: SYN, data, data+FIN, FIN, pure ACK,
  RST, from tcpdump on the namespace's loopback;
- with --strace, the forwarder's system calls per connection (strace -c -f
  attached to its processes for the run); with --syscalls the same counted by
  the kernel's own tracepoints (perf stat), which does not slow the forwarder
  down, so the calls that depend on timing (empty accepts and waits) are
  counted as they happen unobserved.

With --runs N the forwarders are run N times, interleaved (A B A B ...), and
a last line per forwarder gives the median, least and most of each figure.
All traffic is on 127.0.0.1 of a namespace that exists for the run alone.
"""
import json, os, re, subprocess, sys, tempfile, time

NSTAT_KEYS = ['TcpActiveOpens', 'TcpPassiveOpens', 'TcpInSegs', 'TcpOutSegs', 'TcpRetransSegs', 'TcpOutRsts',
              'TcpEstabResets', 'TcpExtDelayedACKs', 'TcpExtDelayedACKLost', 'TcpExtTCPPureAcks', 'TcpExtTCPHPAcks',
              'TcpExtTW', 'TcpExtTCPAbortOnClose', 'TcpExtTCPAbortOnData', 'TcpExtListenOverflows',
              'TcpExtTCPAutoCorking', 'TcpExtTCPOrigDataSent', 'TcpExtTCPDelivered']


def nstat():
    out = subprocess.run(['nstat', '-az', '--json'], capture_output=True, text=True).stdout
    d = json.loads(out)
    flat = {}
    for group in d.values():
        flat.update(group)
    return flat


def tree(pid):
    pids, kids = {pid}, {}
    for p in os.listdir('/proc'):
        if p.isdigit():
            try:
                ppid = int(open(f'/proc/{p}/stat').read().rsplit(')', 1)[1].split()[1])
            except OSError:
                continue
            kids.setdefault(ppid, []).append(int(p))
    todo = [pid]
    while todo:
        for k in kids.get(todo.pop(), []):
            if k not in pids:
                pids.add(k)
                todo.append(k)
    return sorted(pids)


def cpu(pids):
    """(ns run by every thread, utime ticks, stime ticks, voluntary and
    involuntary context switches) of the processes."""
    ns = ut = st = vol = invol = 0
    for p in pids:
        try:
            f = open(f'/proc/{p}/stat').read().rsplit(')', 1)[1].split()
            ut += int(f[11])
            st += int(f[12])
            for t in os.listdir(f'/proc/{p}/task'):
                ns += int(open(f'/proc/{p}/task/{t}/schedstat').read().split()[0])
                for line in open(f'/proc/{p}/task/{t}/status'):
                    if line.startswith('voluntary_ctxt_switches'):
                        vol += int(line.split()[1])
                    elif line.startswith('nonvoluntary_ctxt_switches'):
                        invol += int(line.split()[1])
        except OSError:
            pass
    return ns, ut, st, vol, invol


def freeport(used):
    import socket
    s = socket.socket()
    s.bind(('127.0.0.1', 0))
    p = s.getsockname()[1]
    s.close()
    return p if p not in used else freeport(used)


def listening(port):
    return f':{port:04X} ' in open('/proc/net/tcp').read().replace('\n', ' ')


def classify(flags, length):
    if 'R' in flags:
        return 'rst'
    if 'S' in flags:
        return 'syn'
    if 'F' in flags:
        return 'data+fin' if length else 'fin'
    return 'data' if length else 'ack'


def run_one(fw, conc, secs, name, script, capture, strace):
    work = tempfile.mkdtemp(prefix='tcp-kernel-')
    bport = freeport(set())
    lport = freeport({bport})
    backend = subprocess.Popen([fw, 'tcp-echo', '-a', '127.0.0.1', '-p', str(bport), '-C', '64'],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    env = dict(os.environ, PROTO='tcp', LISTEN_HOST='127.0.0.1', LISTEN_PORT=str(lport),
               BACKEND_HOST='127.0.0.1', BACKEND_PORT=str(bport), WORKDIR=work, PIDFILE=work + '/pid',
               BENCH_DIR=os.path.dirname(os.path.abspath(script)))
    direct = script == 'direct'
    if direct:
        # No forwarder: the clients' and the backend's own share of the counts.
        lport = bport
        pid = backend.pid
    else:
        subprocess.run(['sh', script], env=env, check=True)
        pid = int(open(work + '/pid').read())
    deadline = time.time() + 20
    while not (listening(lport) and listening(bport)):
        if time.time() > deadline:
            raise SystemExit(f'{name}: not listening')
        time.sleep(0.05)
    time.sleep(0.5)  # the forwarder's start-up work is over
    pids = [] if direct else tree(pid)
    dump = tracer = None
    if capture:
        dump = subprocess.Popen(['tcpdump', '-i', 'lo', '-nn', '-tt', '-S', '-B', '65536', '-w', work + '/cap',
                                 f'tcp port {lport} or tcp port {bport}'],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(1.0)
    if strace == 'strace':
        cmd = ['strace', '-c', '-f', '-o', work + '/strace']
        for p in pids:
            cmd += ['-p', str(p)]
        tracer = None if direct else subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(1.0)
    elif strace == 'perf':
        tids = [t for p in pids for t in os.listdir(f'/proc/{p}/task')]
        tracer = None if direct else subprocess.Popen(
            ['perf', 'stat', '-x', ',', '-e', 'syscalls:sys_enter_*', '-t', ','.join(tids), '-o', work + '/strace'],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(1.0)
    n0, c0 = nstat(), cpu(pids)
    r = subprocess.run([fw, 'tcp-connrate', '-a', '127.0.0.1', '-p', str(lport), '-c', str(conc), '-s', '64',
                        '-t', str(secs), '-w', '0'], capture_output=True, text=True)
    res = json.loads(r.stdout.strip().splitlines()[-1])
    # What the last connections left the forwarder to do (its closes) is done
    # by the time the kernel's counters stop moving.
    time.sleep(0.3)
    c1, n1 = cpu(pids), nstat()
    if tracer:
        tracer.send_signal(2)
        tracer.wait()
    if dump:
        time.sleep(0.5)
        dump.send_signal(2)
        dump.wait()
    for p in reversed(pids):
        try:
            os.kill(p, 15)
        except OSError:
            pass
    backend.terminate()
    backend.wait()
    ok = res['ok']
    out = {'fwd': name, 'conc': conc, 'ok': ok,
           'errors': sum(v for k, v in res.items() if k.startswith('err_')),
           'conn_per_s': res['conn_per_s'],
           'cpu_us': round((c1[0] - c0[0]) / 1000 / ok, 1),
           'user_share': round((c1[1] - c0[1]) / max(1, (c1[1] - c0[1]) + (c1[2] - c0[2])), 3),
           'sleeps': round((c1[3] - c0[3]) / ok, 2), 'preempted': round((c1[4] - c0[4]) / ok, 2),
           'kernel': {k.replace('TcpExt', '').replace('Tcp', ''): round((n1.get(k, 0) - n0.get(k, 0)) / ok, 3)
                      for k in NSTAT_KEYS if n1.get(k, 0) - n0.get(k, 0)}}
    if dump:
        text = subprocess.run(['tcpdump', '-nn', '-r', work + '/cap'], capture_output=True, text=True).stdout
        legs = {}
        pat = re.compile(r'IP [\d.]+\.(\d+) > [\d.]+\.(\d+): Flags \[([^\]]*)\].*length (\d+)')
        for line in text.splitlines():
            m = pat.search(line)
            if not m:
                continue
            sp, dp = int(m.group(1)), int(m.group(2))
            leg = ('client>backend' if direct and dp == bport else 'backend>client' if direct else
                   'client>fwd' if dp == lport else 'fwd>client' if sp == lport else
                   'fwd>backend' if dp == bport else 'backend>fwd')
            kind = classify(m.group(3), int(m.group(4)))
            legs.setdefault(leg, {}).setdefault(kind, 0)
            legs[leg][kind] += 1
        out['segments'] = {leg: {k: round(v / ok, 3) for k, v in sorted(kinds.items())}
                           for leg, kinds in sorted(legs.items())}
    if tracer:
        rows = {}
        for line in open(work + '/strace'):
            m = re.match(r'\s*[\d.]+\s+[\d.]+\s+\d+\s+(\d+)\s+(?:(\d+)\s+)?(\w+)$', line)
            if strace == 'strace' and m and m.group(3) != 'total':
                rows[m.group(3)] = int(m.group(1))
            f = line.strip().split(',')
            if strace == 'perf' and len(f) > 2 and f[0].isdigit() and int(f[0]):
                rows[f[2].replace('syscalls:sys_enter_', '')] = int(f[0])
        out['calls_per_conn'] = round(sum(rows.values()) / ok, 2)
        out['calls'] = {k: round(v / ok, 2) for k, v in sorted(rows.items(), key=lambda kv: -kv[1]) if v / ok >= 0.05}
    subprocess.run(['rm', '-rf', work])
    return out


def main():
    args = sys.argv[1:]
    if os.environ.get('TCP_KERNEL_INSIDE') != '1':
        # A namespace of our own: nothing else's traffic in the counters.
        os.execvp('unshare', ['unshare', '-n', 'env', 'TCP_KERNEL_INSIDE=1', sys.executable,
                              os.path.abspath(__file__)] + args)
    subprocess.run(['ip', 'link', 'set', 'lo', 'up'], check=True)
    capture = strace = False
    runs = 1
    while args and args[0].startswith('--'):
        a = args.pop(0)
        if a == '--capture':
            capture = True
        elif a == '--strace':
            strace = 'strace'
        elif a == '--syscalls':
            strace = 'perf'
        elif a == '--runs':
            runs = int(args.pop(0))
        else:
            raise SystemExit(__doc__)
    if len(args) < 4:
        raise SystemExit(__doc__)
    fw, conc, secs = args[0], int(args[1]), float(args[2])
    fwds = [a.split('=', 1) for a in args[3:]]
    results = {}
    for _ in range(runs):
        for name, script in fwds:
            r = run_one(fw, conc, secs, name, script, capture, strace)
            results.setdefault(name, []).append(r)
            print(json.dumps(r), flush=True)
    if runs > 1:
        import statistics
        for name, rs in results.items():
            def med(f):
                v = [f(r) for r in rs]
                return {'median': round(statistics.median(v), 3), 'min': min(v), 'max': max(v)}
            print(json.dumps({'fwd': name, 'conc': conc, 'runs': runs, 'summary': {
                'cpu_us': med(lambda r: r['cpu_us']), 'conn_per_s': med(lambda r: r['conn_per_s']),
                'user_share': med(lambda r: r['user_share']), 'sleeps': med(lambda r: r['sleeps']),
                'segments': med(lambda r: r['kernel'].get('OutSegs', 0)),
                'errors': sum(r['errors'] for r in rs)}}), flush=True)


if __name__ == '__main__':
    main()
