#!/usr/bin/env python3
"""What one short TCP connection costs the reflector, counted rather than timed
(timing is unreliable on a shared machine):

    bench/tcp-counts.py strace|callgrind|perf|plain BUILD/programs/Tarnwick FWDBENCH CONC SECS

Starts the echo backend of the forwarder benchmark, one TCP reflector in front
of it (under strace -c -f, or valgrind's callgrind), and CONC clients that
connect, send 64 bytes, read the echo and the backend's close, for SECS
seconds. Prints one JSON line: system calls per connection (by call), or
instructions per connection (user space, counted from the first client on),
or (perf, run as root) user and kernel instructions and the reflector's CPU
time per connection, counted by `perf stat` while the clients run (a virtual
machine without hardware counters reports 0 instructions; the CPU time is
then all there is, and as noisy as the machine). TCP_COUNTS_KEEP=DIR keeps
callgrind's profile for callgrind_annotate; with TCP_COUNTS_RECORD=FILE the
perf mode samples the reflector with `perf record -g` instead of counting.
strace's counts include the reflector's start and stop, spread over the
connections. FWDBENCH is the harness's load tool (tools/fwdbench.c of
../shared/bench, compiled with gcc -O2). All traffic is on 127.0.0.1.
"""
import json, os, re, shutil, socket, subprocess, sys, tempfile, time
from countsetup import freeport, settings_folder
mode, binary, FW, conc, secs = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4]), float(sys.argv[5])
bport, lport = freeport(), freeport()
work = settings_folder('tcp-counts-', 0, bport, lport)
backend = subprocess.Popen([FW, 'tcp-echo', '-a', '127.0.0.1', '-p', str(bport), '-C', '64'], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
env = dict(os.environ, TARNWICK_COMMON_APPDATA=work)
out = work + '/trace'
if mode == 'strace':
    cmd = ['strace', '-f', '-c', '-o', out, binary]
elif mode == 'callgrind':
    cmd = ['valgrind', '--tool=callgrind', '--callgrind-out-file=' + out + '.%p', binary]
else:
    cmd = [binary]
fwd = subprocess.Popen(cmd, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
deadline = time.time() + 60
while time.time() < deadline:
    try:
        socket.create_connection(('127.0.0.1', lport), timeout=1).close(); break
    except OSError:
        time.sleep(0.2)
time.sleep(1.0)
def clients(s):
    r = subprocess.run([FW, 'tcp-connrate', '-a', '127.0.0.1', '-p', str(lport), '-c', str(conc), '-s', '64', '-t', str(s), '-w', '0'], capture_output=True, text=True)
    return json.loads(r.stdout.strip().splitlines()[-1])
if mode == 'callgrind':
    subprocess.run(['callgrind_control', '-z', str(fwd.pid)], capture_output=True)
stat = None
if mode == 'perf':
    # TCP_COUNTS_RECORD=FILE samples the reflector (perf record -g) instead.
    record = os.environ.get('TCP_COUNTS_RECORD')
    stat = subprocess.Popen(['perf', 'record', '-g', '-e', 'cpu-clock', '-p', str(fwd.pid), '-o', record]
                            if record else
                            ['perf', 'stat', '-x', ',', '-e', 'instructions:u,instructions:k,task-clock',
                             '-p', str(fwd.pid), '-o', out + '.perf'], stderr=subprocess.DEVNULL)
    time.sleep(0.3)
res = clients(secs)
if stat:
    stat.send_signal(2)
    stat.wait()
if mode == 'callgrind':
    subprocess.run(['callgrind_control', '-d', str(fwd.pid)], capture_output=True)
if mode == 'plain':
    fwd.terminate()
else:
    kids = open(f'/proc/{fwd.pid}/task/{fwd.pid}/children').read().split()
    for k in kids:
        os.kill(int(k), 15)
    if not kids:
        fwd.terminate()
fwd.wait(timeout=120)
backend.terminate(); backend.wait()
ok = res['ok']
if mode == 'strace':
    text = open(out).read()
    rows = {}
    for line in text.splitlines():
        m = re.match(r'\s*[\d.]+\s+[\d.]+\s+\d+\s+(\d+)\s+(?:(\d+)\s+)?(\w+)$', line)
        if m and m.group(3) != 'total':
            rows[m.group(3)] = int(m.group(1))
    total = sum(rows.values())
    print(json.dumps({'conc': conc, 'ok': ok, 'errors': res.get('errors'), 'calls_per_conn': round(total / ok, 2),
                      'per_conn': {k: round(v / ok, 2) for k, v in sorted(rows.items(), key=lambda kv: -kv[1]) if v / ok >= 0.05}}))
elif mode == 'callgrind':
    import glob
    tot = 0
    for f in glob.glob(out + '.*'):
        for line in open(f, errors='replace'):
            if line.startswith('summary:') or line.startswith('totals:'):
                tot = max(tot, int(line.split()[1]))
    print(json.dumps({'conc': conc, 'ok': ok, 'instr_per_conn': round(tot / ok)}))
    # TCP_COUNTS_KEEP=DIR keeps the profile for callgrind_annotate.
    if os.environ.get('TCP_COUNTS_KEEP'):
        for f in glob.glob(out + '.*'):
            shutil.copy(f, os.environ['TCP_COUNTS_KEEP'])
elif mode == 'perf' and os.environ.get('TCP_COUNTS_RECORD'):
    print(json.dumps(res))
elif mode == 'perf':
    counts = {}
    for line in open(out + '.perf'):
        f = line.strip().split(',')
        if len(f) > 2 and f[0] and f[0][0].isdigit():
            counts[f[2]] = float(f[0])
    print(json.dumps({'conc': conc, 'ok': ok, 'errors': res.get('errors'),
                      'user_instr_per_conn': round(counts.get('instructions:u', 0) / ok),
                      'kernel_instr_per_conn': round(counts.get('instructions:k', 0) / ok),
                      'cpu_us_per_conn': round(counts.get('task-clock', 0) * 1000 / ok, 1)}))
else:
    print(json.dumps(res))
shutil.rmtree(work, ignore_errors=True)
