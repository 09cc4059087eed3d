#!/usr/bin/env python3
"""The Windows installer under Wine: install, upgrade and uninstall.

In a fresh Wine prefix: seeds C:\\ProgramData\\Tarnwick\\reflectors.ini with a
TCP reflector to a backend of ours, installs the .msi silently, checks the
programs, the service's registration and a connection relayed through the
running service; installs the same installer built again with the same
version over it (which replaces it) and built as a newer version (a major
upgrade) and checks the newer service runs on the same settings;
uninstalls silently while the service runs and checks that the service and
the product are gone while the settings file and the logs stay.

usage: msi-test.py <Windows x86-64 build folder, with its msi built> <work folder>
"""

import glob
import os
import pwd
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import threading

SOURCE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
sys.path.insert(0, os.path.join(SOURCE, "tests", "e2e"))
from wine_session import WAIT, WineSession, free_port, listening, wait_until  # noqa: E402


def fail(message):
    raise SystemExit(f"FAILED: {message}")


def relay_once(port, backend):
    """One connection through the reflector on port to backend: ping, pong."""
    def serve():
        # Readiness probes arrive here too, and end without a word.
        while True:
            conn, _ = backend.accept()
            with conn:
                conn.settimeout(WAIT)
                if conn.recv(100) == b"ping":
                    conn.sendall(b"pong")
                    return
    server = threading.Thread(target=serve)
    server.start()
    with socket.create_connection(("127.0.0.1", port), timeout=WAIT) as client:
        client.sendall(b"ping")
        if client.recv(100) != b"pong":
            fail(f"no answer through the reflector on port {port}")
    server.join(WAIT)


def table(msi, name):
    """The rows of one table of the package, each a list of its columns."""
    # A table with binary columns (Icon) has them written to files where it runs.
    with tempfile.TemporaryDirectory() as scratch:
        out = subprocess.run(["msiinfo", "export", msi, name], check=True, capture_output=True, text=True,
                             cwd=scratch).stdout
    return [row.rstrip("\r").split("\t") for row in out.splitlines()[3:]]


def check_tables(msi, version):
    """What the package writes for the service, the upgrade, the files and the data folder."""
    (service,) = table(msi, "ServiceInstall")
    if not service[12].startswith("Runs the Tarnwick TCP and UDP port reflectors"):
        fail(f"service description: {service}")
    # Restart after 5 s twice a day, then stay stopped; a reported failure counts.
    if table(msi, "MsiServiceConfigFailureActions") != [
            ["TarnwickServiceRecovery", "TarnwickService", "1", "86400", "", "", "1[~]1[~]0", "5000[~]5000[~]0",
             "ServiceProgram"]]:
        fail(f"recovery actions: {table(msi, 'MsiServiceConfigFailureActions')}")
    if table(msi, "MsiServiceConfig") != [
            ["TarnwickServiceFailureFlag", "TarnwickService", "1", "4", "1", "ServiceProgram"]]:
        fail(f"failure flag: {table(msi, 'MsiServiceConfig')}")
    if not any(row[0] == "MsiConfigureServices" for row in table(msi, "InstallExecuteSequence")):
        fail("MsiConfigureServices is not sequenced")
    # The same version is upgraded (VersionMaxInclusive), not installed beside.
    upgrade = [row for row in table(msi, "Upgrade") if row[6] == "WIX_UPGRADE_DETECTED"]
    if len(upgrade) != 1 or upgrade[0][2] != version or not int(upgrade[0][4]) & 512:
        fail(f"upgrade row: {upgrade}")
    for row in table(msi, "File"):
        if row[2].endswith(".exe") and row[4] != version + ".0":
            fail(f"file version of {row[2]}: {row[4]!r}")
    # SYSTEM and Administrators full control, Users read and execute, nothing else.
    acl = sorted(table(msi, "LockPermissions"))
    if acl != [["DATADIR", "CreateFolder", "", "Administrators", "268435456"],
               ["DATADIR", "CreateFolder", "", "SYSTEM", "268435456"],
               ["DATADIR", "CreateFolder", "", "Users", "-1610612736"]]:
        fail(f"data folder ACL: {acl}")
    properties = dict(row[:2] for row in table(msi, "Property"))
    for name in ("ARPPRODUCTICON", "ARPHELPLINK", "ARPURLINFOABOUT"):
        if not properties.get(name):
            fail(f"no {name}")
    if not any(row[0] == properties["ARPPRODUCTICON"] for row in table(msi, "Icon")):
        fail("the product icon is not in the package")


def main():
    build, work = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    (msi,) = glob.glob(os.path.join(build, "packages", "Tarnwick-*-x64.msi"))
    version = re.search(r"Tarnwick-([0-9.]+)-x64\.msi$", msi).group(1)
    # The same installer as a newer version, for the upgrade.
    major, minor, patch = version.split(".")
    newer_version = f"{major}.{minor}.{int(patch) + 1}"
    newer_msi = os.path.join(work, f"Tarnwick-{newer_version}-x64.msi")
    # The same version built again: a new product code, the same version.
    rebuilt_msi = os.path.join(work, "rebuilt", f"Tarnwick-{version}-x64.msi")
    for package_version, package in ((newer_version, newer_msi), (version, rebuilt_msi)):
        subprocess.run([os.path.join(SOURCE, "packaging", "windows", "build-msi.sh"),
                        os.path.join(build, "packaging", "Tarnwick.wxs"), package_version, package],
                       cwd=build, check=True)
    check_tables(msi, version)

    session = WineSession(os.path.join(work, "prefix"))
    drive_c = os.path.join(session.prefix, "drive_c")
    data = os.path.join(drive_c, "ProgramData", "Tarnwick")
    programs = os.path.join(drive_c, "Program Files", "Tarnwick")
    # The all-users Start menu, where Windows puts a per-machine install's
    # shortcuts; Wine's msi puts them in the installing user's menu.
    menus = [os.path.join(drive_c, "ProgramData", "Microsoft", "Windows", "Start Menu", "Programs", "Tarnwick"),
             os.path.join(drive_c, "users", pwd.getpwuid(os.getuid()).pw_name, "AppData", "Roaming", "Microsoft",
                          "Windows", "Start Menu", "Programs", "Tarnwick")]
    # The desktop programs and their shortcuts, as far as the build has them.
    shortcuts = subprocess.run(["msiinfo", "export", msi, "Shortcut"], check=True, capture_output=True,
                               text=True).stdout.splitlines()[3:]
    shortcuts = [(row.split("\t")[2], row.split("\t")[4].replace("[INSTALLDIR]", "")) for row in shortcuts]

    backend = socket.socket()
    backend.bind(("127.0.0.1", 0))
    backend.listen(8)
    backend.settimeout(WAIT)
    web_port = free_port(socket.SOCK_STREAM)
    settings = f"""[Reflectors]\r
Web=\r
[Web]\r
Type=0\r
MappedPort={backend.getsockname()[1]}\r
MappedHost=127.0.0.1\r
[Web.Bindings]\r
Web.Bindings.0=\r
[Web.Bindings.0]\r
IP=127.0.0.1\r
Port={web_port}\r
"""

    def msiexec(action, package, log):
        # Each run's log lands in the work folder, for when a check fails.
        return session.wine("msiexec", action, session.windows_path(package), "/qn", "/l*v",
                            session.windows_path(os.path.join(work, log + ".log")))

    def service_config():
        # Wine's sc has no "qc": the service manager's registry key says the same.
        return session.wine("reg", "query", r"HKLM\System\CurrentControlSet\Services\TarnwickService").stdout

    def installed_products():
        """The versions of every installed product named Tarnwick."""
        out = session.wine("reg", "query", r"HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall", "/s").stdout
        versions = []
        for key in out.split("\n\n"):
            if re.search(r"^\s+DisplayName\s+REG_SZ\s+Tarnwick\s*$", key, re.M):
                versions.append(re.search(r"^\s+DisplayVersion\s+REG_SZ\s+(\S+)", key, re.M).group(1))
        return versions

    def log_text():
        try:
            with open(os.path.join(data, "log", "Web.log")) as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def service_process_alive():
        """Whether the installed program runs, in this test's prefix."""
        for pid in filter(str.isdigit, os.listdir("/proc")):
            try:
                with open(f"/proc/{pid}/cmdline", "rb") as f:
                    if b"Program Files\\Tarnwick\\Tarnwick.exe" not in f.read():
                        continue
                with open(f"/proc/{pid}/environ", "rb") as f:
                    if f"WINEPREFIX={session.prefix}".encode() in f.read().split(b"\0"):
                        return True
            except OSError:
                pass
        return False

    def stop_service():
        # Wine's msi sends a running service the stop but does not wait for
        # it, so the old program would still be running, and locked, when an
        # upgrade replaces it: stopped first here, as Windows' own installer
        # would wait for it.
        session.wine("sc", "stop", "TarnwickService")
        wait_until(lambda: "STOPPED" in session.wine("sc", "query", "TarnwickService").stdout,
                   "the service to stop before the upgrade")
        wait_until(lambda: not service_process_alive(), "the service process to end")

    with session:
        os.makedirs(data)
        with open(os.path.join(data, "reflectors.ini"), "w", newline="") as f:
            f.write(settings)

        print("--- install")
        result = msiexec("/i", msi, "install")
        if result.returncode != 0:
            fail(f"msiexec /i exited {result.returncode}")
        for program in ["Tarnwick.exe"] + [target for _, target in shortcuts]:
            if not os.path.isfile(os.path.join(programs, program)):
                fail(f"{program} not in Program Files\\Tarnwick")
        for name, _ in shortcuts:
            if not any(os.path.isfile(os.path.join(menu, name + ".lnk")) for menu in menus):
                fail(f"no Start-menu shortcut {name!r}")
        config = service_config()
        for expected in (r"Start\s+REG_DWORD\s+0x2$", r"DisplayName\s+REG_SZ\s+Tarnwick Service$",
                         r"ObjectName\s+REG_SZ\s+LocalSystem$", r"Type\s+REG_DWORD\s+0x10$",
                         r"ErrorControl\s+REG_DWORD\s+0x1$",
                         r"ImagePath\s+REG_SZ\s+.*C:\\Program Files\\Tarnwick\\Tarnwick\.exe"):
            if not re.search(expected, config, re.M):
                fail(f"service configuration lacks {expected!r}:\n{config}")
        wait_until(lambda: listening(web_port), "the installed service to relay")
        relay_once(web_port, backend)
        if "RUNNING" not in session.wine("sc", "query", "TarnwickService").stdout:
            fail("service not running")
        if installed_products() != [version]:
            fail(f"installed: {installed_products()}")
        if open(os.path.join(data, "reflectors.ini"), newline="").read() != settings:
            fail("the installer replaced the settings file")
        if not re.search(r"Description\s+REG_SZ\s+Runs the Tarnwick", service_config()):
            fail(f"no service description:\n{service_config()}")

        print("--- the same version rebuilt replaces the installed one")
        stop_service()
        result = msiexec("/i", rebuilt_msi, "same-version")
        if result.returncode != 0:
            fail(f"msiexec /i of the rebuilt package exited {result.returncode}")
        if installed_products() != [version]:
            fail(f"installed after the same-version upgrade: {installed_products()}")
        wait_until(lambda: log_text().count("|LOG|Starting Web") == 2, "the reinstalled service to start")

        print("--- upgrade")
        stop_service()
        result = msiexec("/i", newer_msi, "upgrade")
        if result.returncode != 0:
            fail(f"msiexec /i of the newer version exited {result.returncode}")
        products = installed_products()
        if products != [newer_version]:
            fail(f"installed after the upgrade: {products}, not only {newer_version}")
        # The newer installer started the service again: a third start line.
        wait_until(lambda: log_text().count("|LOG|Starting Web") == 3, "the upgraded service to start")
        wait_until(lambda: listening(web_port), "the upgraded service to relay")
        relay_once(web_port, backend)
        if open(os.path.join(data, "reflectors.ini"), newline="").read() != settings:
            fail("the upgrade replaced the settings file")

        print("--- uninstall")
        result = msiexec("/x", newer_msi, "uninstall")
        if result.returncode != 0:
            fail(f"msiexec /x exited {result.returncode}")
        # Deleting a service whose process still ends completes when it has.
        wait_until(lambda: "TarnwickService" not in session.wine("sc", "query", "TarnwickService").stdout,
                   "the service to be removed")
        wait_until(lambda: not listening(web_port), "the reflector to close")
        if installed_products():
            fail("product still registered after uninstall")
        if any(os.path.exists(menu) for menu in menus):
            fail("Start-menu folder left after uninstall")
        for _, target in shortcuts:
            if os.path.exists(os.path.join(programs, target)):
                fail(f"{target} left after uninstall")
        if open(os.path.join(data, "reflectors.ini"), newline="").read() != settings:
            fail("settings file not kept by uninstall")
        if "|LOG|Connect: 127.0.0.1: " not in log_text():
            fail("log not kept by uninstall")
        wait_until(lambda: not service_process_alive(), "the service process to end")
        if os.path.exists(os.path.join(programs, "Tarnwick.exe")):
            # Wine's msi removes files without waiting for the stop it sent
            # (see the upgrade), so a program running until then is left.
            print("note: Wine left Program Files\\Tarnwick\\Tarnwick.exe, still running at its removal")
    print("Windows installer under Wine: ok")


if __name__ == "__main__":
    main()
