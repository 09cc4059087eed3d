#!/usr/bin/python3
'''Runs a test program against a stand-in for systemd's manager on a private
D-Bus daemon: the program's system bus is that daemon. Exit 77 (skipped) when
dbus-daemon or python3-dbusmock is missing.

As root, everything runs in a private mount namespace with an empty folder
mounted over /etc/systemd/system, so that installing, uninstalling and
failure actions can be tried for real without touching the machine's units;
TARNWICK_PRIVATE_UNIT_FOLDER=1 tells the program so.

usage: with-systemd-mock.py PROGRAM [ARGS...]
'''

import os
import subprocess
import sys
import time

WAIT = 20

try:
    import dbus
    import dbusmock  # noqa: F401
except ImportError:
    print('python3-dbusmock is not installed: skipped')
    sys.exit(77)

UNIT_FOLDER = '/etc/systemd/system'
if os.geteuid() == 0 and 'TARNWICK_PRIVATE_UNIT_FOLDER' not in os.environ and \
        subprocess.run(['unshare', '-m', 'true'], stderr=subprocess.DEVNULL).returncode == 0:
    script = f'mkdir -p {UNIT_FOLDER} && mount -t tmpfs tmpfs {UNIT_FOLDER} && exec "$@"'
    os.environ['TARNWICK_PRIVATE_UNIT_FOLDER'] = '1'
    os.execvp('unshare', ['unshare', '-m', 'sh', '-c', script, 'sh', sys.executable, *sys.argv])

template = os.path.join(os.path.dirname(os.path.abspath(__file__)), 'systemd_manager_template.py')
try:
    daemon = subprocess.Popen(['dbus-daemon', '--session', '--nofork', '--nopidfile', '--print-address=1'],
                              stdout=subprocess.PIPE, stdin=subprocess.DEVNULL)
except FileNotFoundError:
    print('dbus-daemon is not installed: skipped')
    sys.exit(77)
mock = None
try:
    address = daemon.stdout.readline().decode().strip()
    env = dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS=address, DBUS_SESSION_BUS_ADDRESS=address)
    mock = subprocess.Popen([sys.executable, '-m', 'dbusmock', '--system', '--template', template], env=env,
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
    bus = dbus.bus.BusConnection(address)
    deadline = time.monotonic() + WAIT
    while not bus.name_has_owner('org.freedesktop.systemd1'):
        if time.monotonic() > deadline or mock.poll() is not None:
            sys.exit('the systemd stand-in did not come up')
        time.sleep(0.05)
    sys.exit(subprocess.run(sys.argv[1:], env=env, timeout=300).returncode)
finally:
    if mock:
        mock.terminate()
        mock.wait(WAIT)
    daemon.terminate()
    daemon.wait(WAIT)
