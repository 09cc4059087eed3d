#!/usr/bin/env python3
"""What one UDP answer costs the reflector, counted rather than timed (timing
is unreliable on a shared machine):

    bench/udp-counts.py strace|perf|callgrind one|session BUILD/programs/Tarnwick FWDBENCH CONC SECS

Starts the UDP echo backend of the forwarder benchmark, one UDP reflector in
front of it (in the one-answer mode or in session mode) and CONC client
sockets, each with one 64-byte request in flight, for SECS seconds. Prints one
JSON line per run: with strace, system calls per answer by call and the calls
that failed (a receive that finds the queue empty fails with EAGAIN); with
perf, system calls per answer from the kernel's own count; with callgrind,
user-space instructions per answer. strace and perf attach to the running
reflector, so its start and stop are not counted; callgrind counts from the
first client on. FWDBENCH is the harness's load tool (tools/fwdbench.c of
../shared/bench, compiled with gcc -O2). All traffic is on 127.0.0.1.
"""
import glob, json, os, re, shutil, signal, socket, subprocess, sys, tempfile, time
from countsetup import freeport, settings_folder
mode, kind, binary, FW, conc, secs = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4], int(sys.argv[5]), float(sys.argv[6])
bport, lport = freeport(), freeport()
work = settings_folder('udp-counts-', 1, bport, lport, 'UDPSessions=1\n' if kind == 'session' else '')
backend = subprocess.Popen([FW, 'udp-echo', '-a', '127.0.0.1', '-p', str(bport)], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
env = dict(os.environ, TARNWICK_COMMON_APPDATA=work)
out = work + '/trace'
cmd = [binary]
if mode == 'callgrind':
    cmd = ['valgrind', '--tool=callgrind', '--callgrind-out-file=' + out + '.%p', binary]
fwd = subprocess.Popen(cmd, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
def clients(s):
    r = subprocess.run([FW, 'udp-rr', '-a', '127.0.0.1', '-p', str(lport), '-c', str(conc), '-s', '64', '-t', str(s), '-w', '0'],
                       capture_output=True, text=True)
    return json.loads(r.stdout.strip().splitlines()[-1])
# Up when a request is answered.
deadline = time.time() + 90
while time.time() < deadline:
    if clients(0.3)['answered'] > 0:
        break
time.sleep(0.5)
tracer = None
CALLS = ('epoll_wait', 'epoll_pwait', 'recvfrom', 'recvmmsg', 'sendto', 'sendmmsg', 'write', 'close', 'socket', 'connect')
if mode == 'strace':
    tracer = subprocess.Popen(['strace', '-f', '-c', '-o', out, '-p', str(fwd.pid)], stderr=subprocess.DEVNULL)
    time.sleep(1.0)
elif mode == 'perf':
    events = ['-e', 'raw_syscalls:sys_enter', '-e', 'context-switches', '-e', 'task-clock']
    for call in CALLS:
        events += ['-e', 'syscalls:sys_enter_' + call]
    for call in ('recvfrom', 'recvmmsg'):
        events += ['-e', 'syscalls:sys_exit_' + call, '--filter', 'ret < 0']
    # A wait that comes back with nothing ready.
    events += ['-e', 'syscalls:sys_exit_epoll_wait', '--filter', 'ret == 0']
    tracer = subprocess.Popen(['perf', 'stat', '-x', ',', '-o', out] + events + ['-p', str(fwd.pid)],
                              stderr=subprocess.DEVNULL)
    time.sleep(0.5)
elif mode == 'callgrind':
    subprocess.run(['callgrind_control', '-z', str(fwd.pid)], capture_output=True)
res = clients(secs)
if tracer:
    tracer.send_signal(signal.SIGINT); tracer.wait(timeout=60)
if mode == 'callgrind':
    subprocess.run(['callgrind_control', '-d', str(fwd.pid)], capture_output=True)
fwd.terminate()
fwd.wait(timeout=120)
backend.terminate(); backend.wait()
ok = res['answered']
head = {'mode': kind, 'conc': conc, 'answered': ok, 'lost': res.get('lost'), 'rr_per_s': res.get('rr_per_s')}
if mode == 'strace':
    rows, errs = {}, {}
    for line in open(out).read().splitlines():
        m = re.match(r'\s*[\d.]+\s+[\d.]+\s+\d+\s+(\d+)\s+(?:(\d+)\s+)?(\w+)$', line)
        if m and m.group(3) != 'total':
            rows[m.group(3)] = int(m.group(1))
            if m.group(2):
                errs[m.group(3)] = int(m.group(2))
    total = sum(rows.values())
    print(json.dumps(dict(head, calls_per_answer=round(total / ok, 2),
                          per_answer={k: round(v / ok, 2) for k, v in sorted(rows.items(), key=lambda kv: -kv[1]) if v / ok >= 0.01},
                          failed_per_answer={k: round(v / ok, 2) for k, v in errs.items() if v / ok >= 0.01})))
elif mode == 'perf':
    counts = {}
    for line in open(out):
        f = line.strip().split(',')
        if len(f) > 2 and f[0].replace('.', '', 1).isdigit():
            counts[f[2]] = float(f[0])
    print(json.dumps(dict(head, syscalls_per_answer=round(counts.get('raw_syscalls:sys_enter', 0) / ok, 3),
                          switches_per_answer=round(counts.get('context-switches', 0) / ok, 3),
                          # processor time, which the machine's other work makes noisy
                          cpu_us_per_answer=round(counts.get('task-clock', 0) * 1000 / ok, 2),
                          per_answer={k.split('_', 2)[2]: round(v / ok, 3) for k, v in counts.items()
                                      if k.startswith('syscalls:sys_enter_') and v / ok >= 0.005},
                          empty_per_answer={k.split('_', 2)[2]: round(v / ok, 3) for k, v in counts.items()
                                            if k.startswith('syscalls:sys_exit_')})))
else:
    tot = 0
    keep = os.environ.get('UDP_COUNTS_KEEP')  # a folder to keep callgrind's files in
    for f in glob.glob(out + '.*'):
        if keep:
            shutil.copy(f, keep)
        for line in open(f, errors='replace'):
            if line.startswith('summary:') or line.startswith('totals:'):
                tot = max(tot, int(line.split()[1]))
    print(json.dumps(dict(head, instr_per_answer=round(tot / ok))))
shutil.rmtree(work, ignore_errors=True)
