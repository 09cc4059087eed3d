"""The one-reflector setting the count scripts start the reflector on."""
import os, socket, tempfile


def freeport():
    """A port of 127.0.0.1 that is free for both TCP and UDP now."""
    while True:
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(('127.0.0.1', 0)); p = s.getsockname()[1]; s.close()
        t = socket.socket()
        try:
            t.bind(('127.0.0.1', p)); return p
        except OSError:
            pass
        finally:
            t.close()


def settings_folder(prefix, reflector_type, mapped_port, port, extra=''):
    """A fresh data folder whose settings hold one reflector "Bench" of
    reflector_type (0 TCP, 1 UDP) listening on 127.0.0.1:port and forwarding
    to 127.0.0.1:mapped_port; extra is more key lines of the reflector."""
    work = tempfile.mkdtemp(prefix=prefix)
    os.makedirs(work + '/Tarnwick')
    with open(work + '/Tarnwick/reflectors.ini', 'w') as f:
        f.write(f"""[Reflectors]
Bench=

[Bench]
Enabled=1
Type={reflector_type}
MappedPort={mapped_port}
MappedHost=127.0.0.1
{extra}
[Bench.Bindings]
Bench.Bindings.0=

[Bench.Bindings.0]
IP=127.0.0.1
Port={port}
""")
    return work
