"""Two sites on this machine for the fleet collection's test: a controller
namespace and, per site, a jump host namespace with an sshd on a veth link
to the controller and simulated meters on loopback addresses that only that
namespace has. Everything is made in a temporary folder and torn down again,
also after a failure."""
import os
import shutil
import signal
import subprocess
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]
METER_SIM = REPO / "sim" / "meter-sim"
METER_CTL = REPO / "sim" / "meter-ctl"
FILE_SERVER = REPO / "sim" / "ftp-file-server"
SSHD = "/usr/sbin/sshd"

# The meters' old firmware, as the e2e suite's meters carry it.
OLD_INGUARD = b"VERSION=1.12\n" + bytes(range(256)) * 8
OLD_OUTGUARD = b"VERSION=3.07\n" + b"old outguard program\n" * 200


def run(*argv, **kwargs):
    return subprocess.run([str(a) for a in argv], check=True, capture_output=True, text=True, **kwargs)


class Meter:
    """A simulated meter in a jump host's namespace."""

    def __init__(self, name, netns, address, folder):
        self.name, self.netns, self.address = name, netns, address
        self.root = folder / name
        self.journal_path = folder / f"{name}.journal"
        self.state_path = folder / f"{name}.state.json"
        self.proc = None
        self.root.mkdir(parents=True)
        (self.root / "usr/bin").mkdir(parents=True)
        (self.root / "usr/bin/u69_nios.flash").write_bytes(OLD_INGUARD)
        (self.root / "usr/bin/zfp").write_bytes(OLD_OUTGUARD)

    def start(self, *options):
        """Starts the meter with more meter-sim options (faults, versions)."""
        argv = ["ip", "netns", "exec", self.netns, METER_SIM, "--root", self.root, "--host", self.address,
                "--journal", self.journal_path, "--state", self.state_path, "--upgrade-seconds", "0", *options]
        self.proc = start_ready("meter-sim", argv, self.root.parent / f"{self.name}.stderr")

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            self.proc.wait(10)
        if self.proc:
            self.proc.stdout.close()
        self.proc = None

    def restart(self, *options):
        self.stop()
        self.start(*options)

    def power_cycle(self):
        run("ip", "netns", "exec", self.netns, METER_CTL, "--host", self.address, "power-cycle", timeout=30)

    def journal(self):
        """The journal's lines so far."""
        return self.journal_path.read_text().splitlines() if self.journal_path.exists() else []


def start_ready(name, argv, stderr_path):
    """Starts a simulator and waits for its ready line."""
    proc = subprocess.Popen([str(a) for a in argv], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=open(stderr_path, "ab"))
    ready = proc.stdout.readline()
    if ready != f"{name} ready\n".encode():
        proc.kill()
        raise RuntimeError(f"{name} did not start: {ready!r} {Path(stderr_path).read_text()}")
    return proc


class Sites:
    """The controller, and the jump hosts with their meters:
    sites = {"north": ["n1", "n2", "n3"], ...}."""

    def __init__(self, folder, sites):
        self.folder = Path(folder)
        self.tag = f"mu{os.getpid() % 100000}"
        self.controller = f"{self.tag}-ctl"
        self.namespaces = [self.controller]
        self.sshds = []
        self.servers = []
        self.jump_hosts = {}  # site -> (jump host name, address, jump dir)
        self.meters = {}
        try:
            self._start(sites)
        except BaseException:
            self.close()
            raise

    def _start(self, sites):
        keys = self.folder / "keys"
        keys.mkdir()
        run("ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", keys / "client")
        run("ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", keys / "host")
        shutil.copy(keys / "client.pub", keys / "authorized_keys")
        Path("/run/sshd").mkdir(mode=0o755, exist_ok=True)  # sshd's privilege separation folder
        run("ip", "netns", "add", self.controller)
        run("ip", "-n", self.controller, "link", "set", "lo", "up")
        for number, (site, meter_names) in enumerate(sites.items(), start=1):
            netns = f"{self.tag}-{site}"
            run("ip", "netns", "add", netns)
            self.namespaces.append(netns)
            run("ip", "-n", netns, "link", "set", "lo", "up")
            # A veth link: 10.99.N.1 on the controller, 10.99.N.2 on the jump host.
            outer, inner = f"{self.tag}c{number}", f"{self.tag}j{number}"
            run("ip", "link", "add", outer, "netns", self.controller, "type", "veth", "peer", "name", inner,
                "netns", netns)
            run("ip", "-n", self.controller, "addr", "add", f"10.99.{number}.1/24", "dev", outer)
            run("ip", "-n", netns, "addr", "add", f"10.99.{number}.2/24", "dev", inner)
            run("ip", "-n", self.controller, "link", "set", outer, "up")
            run("ip", "-n", netns, "link", "set", inner, "up")
            address = f"10.99.{number}.2"
            self._start_sshd(netns, address, keys)
            jump_dir = self.folder / f"jump-{site}"
            self.jump_hosts[site] = (f"jump-{site}", address, jump_dir)
            meters_folder = self.folder / f"meters-{site}"
            meters_folder.mkdir()
            for index, name in enumerate(meter_names, start=1):
                meter = Meter(name, netns, f"127.0.0.{10 * number + index}", meters_folder)
                meter.start()
                self.meters[name] = meter

    def _start_sshd(self, netns, address, keys):
        config = self.folder / f"sshd-{netns}.conf"
        config.write_text(
            f"ListenAddress {address}\nHostKey {keys / 'host'}\nPidFile {self.folder / (netns + '.pid')}\n"
            f"AuthorizedKeysFile {keys / 'authorized_keys'}\nPermitRootLogin prohibit-password\n"
            "PasswordAuthentication no\nKbdInteractiveAuthentication no\nUsePAM no\nStrictModes no\n"
            "Subsystem sftp internal-sftp\n")
        sshd = subprocess.Popen(["ip", "netns", "exec", netns, SSHD, "-D", "-e", "-f", str(config)],
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=open(self.folder / f"sshd-{netns}.log", "ab"))
        self.sshds.append(sshd)
        deadline = time.monotonic() + 10
        while subprocess.run(["ip", "netns", "exec", self.controller, "bash", "-c",
                              f"exec 3<>/dev/tcp/{address}/22"], capture_output=True).returncode != 0:
            if sshd.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError(f"sshd in {netns} did not start: "
                                   + (self.folder / f"sshd-{netns}.log").read_text())
            time.sleep(0.05)

    def start_file_server(self, site, address, user, password, files):
        """An FTP file server on the site's network, holding files (a dict of
        path: bytes); returns its journal's path."""
        root = self.folder / f"files-{site}"
        for path, content in files.items():
            (root / path).parent.mkdir(parents=True, exist_ok=True)
            (root / path).write_bytes(content)
        journal = self.folder / f"files-{site}.journal"
        self.servers.append(start_ready("ftp-file-server", [
            "ip", "netns", "exec", f"{self.tag}-{site}", FILE_SERVER, "--root", root, "--host", address,
            "--user", user, "--password", password, "--journal", journal], self.folder / f"files-{site}.stderr"))
        return journal

    def in_controller(self, *argv, **kwargs):
        """Runs a command in the controller's namespace."""
        return subprocess.run(["ip", "netns", "exec", self.controller, *[str(a) for a in argv]],
                              capture_output=True, text=True, **kwargs)

    def close(self):
        for meter in self.meters.values():
            try:
                meter.stop()
            except Exception:
                if meter.proc:
                    meter.proc.kill()
        for server in self.servers:
            server.terminate()
            server.wait(10)
            server.stdout.close()
        for sshd in self.sshds:
            sshd.terminate()
            try:
                sshd.wait(10)
            except subprocess.TimeoutExpired:
                sshd.kill()
        for netns in self.namespaces:
            subprocess.run(["ip", "netns", "delete", netns], capture_output=True)
