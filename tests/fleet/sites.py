"""Sites on this machine for the fleet collection's test and benchmark: a
controller namespace and, per site, a jump host namespace with an sshd on a
veth link to the controller and simulated meters on loopback addresses that
only that namespace has. The meters and the file server are started through
sim/metersim/launch.py, inside their site's namespace. Everything is made in
a temporary folder and torn down again, also after a failure.

The jump hosts' sshd runs with an empty folder over its user's home, so that
no shell start-up file of this machine's user runs in its sessions (they
would be part of every figure the benchmark takes)."""
import os
import pwd
import shutil
import subprocess
import sys
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO / "sim"))

from metersim import launch  # noqa: E402
from metersim.images import OLD  # noqa: E402

SSHD = "/usr/sbin/sshd"
COLLECTION = REPO / "contrib" / "ansible"
# The collection's playbook, once the collection is installed.
PLAYBOOK = "meter_upgrade.fleet.fleet"


def run(*argv, **kwargs):
    return subprocess.run([str(a) for a in argv], check=True, capture_output=True, text=True, **kwargs)


def build_package():
    """The Debian package, built by scripts/package (in build-package, or
    the folder METER_PACKAGE_BUILD names); returns its path."""
    folder = os.environ.get("METER_PACKAGE_BUILD", str(REPO / "build-package"))
    return Path(run(REPO / "scripts" / "package", folder).stdout.strip())


def source_collections(folder):
    """A collections path whose meter_upgrade.fleet is the source tree (a
    link), for the unit tests to import the collection's plugins."""
    link = Path(folder) / "ansible_collections" / "meter_upgrade" / "fleet"
    link.parent.mkdir(parents=True, exist_ok=True)
    if not link.is_symlink():
        link.symlink_to(COLLECTION)
    return Path(folder)


def install_collection(folder):
    """Builds the collection with ansible-galaxy and installs its tarball
    into folder/collections, as a user would; returns that path, for
    ANSIBLE_COLLECTIONS_PATH."""
    folder = Path(folder)
    run("ansible-galaxy", "collection", "build", "--force", "--output-path", folder, COLLECTION)
    tarball, = folder.glob("meter_upgrade-fleet-*.tar.gz")
    run("ansible-galaxy", "collection", "install", "--force", "-p", folder / "collections", tarball)
    return folder / "collections"


def netns_prefix(netns):
    return ["ip", "netns", "exec", netns]


def with_old_firmware(root):
    (root / "usr/bin").mkdir(parents=True, exist_ok=True)
    for name, content in OLD.items():
        (root / "usr/bin" / name).write_bytes(content)


class Meter:
    """A simulated meter in a jump host's namespace, in a meter-sim of its
    own (restart() with other options), or one of a site's --meters process."""

    def __init__(self, name, netns, address, folder, upgrade_seconds=0, process=None):
        self.name, self.netns, self.address = name, netns, address
        self.root = folder / name
        self.upgrade_seconds = upgrade_seconds
        self.process = process.meter_at(address) if process else None
        if process is None:
            with_old_firmware(self.root)

    def start(self, *options):
        """Starts the meter with more meter-sim options (faults, versions)."""
        self.process = launch.start_meter(self.root, host=self.address, prefix=netns_prefix(self.netns),
                                          extra=["--upgrade-seconds", str(self.upgrade_seconds), *options])

    def stop(self):
        if self.process:
            self.process.stop()
        self.process = None

    def restart(self, *options):
        self.stop()
        self.start(*options)

    def power_cycle(self):
        cycle = self.process.ctl("power-cycle")
        assert cycle.returncode == 0, cycle.stderr

    def journal(self):
        return self.process.journal()


class Sites:
    """The controller, and the jump hosts with their meters:
    sites = {"north": ["n1", "n2", "n3"], ...}, run with the collection
    installed in `collections`. shared=True runs each site's
    meters in one meter-sim (--meters), as the benchmark does."""

    def __init__(self, folder, sites, collections, upgrade_seconds=0, shared=False):
        self.folder = Path(folder)
        self.collections = collections
        self.tag = f"mu{os.getpid() % 100000}"
        self.controller = f"{self.tag}-ctl"
        self.namespaces = [self.controller]
        self.sshds = []
        self.processes = []
        self.file_servers = {}
        self.jump_hosts = {}  # site -> (jump host name, address, jump dir)
        self.meters = {}
        self.site_meters = sites
        try:
            self._start(sites, upgrade_seconds, shared)
        except BaseException:
            self.close()
            raise

    def _start(self, sites, upgrade_seconds, shared):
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
            # The meters of site N: 127.0.N.1 and on.
            if len(meter_names) > 250:
                raise ValueError("at most 250 meters per site")
            addresses = [f"127.0.{number}.{i + 1}" for i in range(len(meter_names))]
            process = None
            if shared:
                for name in meter_names:
                    with_old_firmware(meters_folder / name)
                # One process: the meters' folders are named by address.
                for name, meter_address in zip(meter_names, addresses):
                    (meters_folder / meter_address).symlink_to(name)
                process = launch.start_meter(
                    meters_folder / "{address}", host=addresses[0], meters=len(meter_names),
                    prefix=netns_prefix(netns), extra=["--upgrade-seconds", str(upgrade_seconds)])
                self.processes.append(process)
            for name, meter_address in zip(meter_names, addresses):
                meter = Meter(name, netns, meter_address, meters_folder, upgrade_seconds, process)
                if not shared:
                    meter.start()
                self.meters[name] = meter

    def _start_sshd(self, netns, address, keys):
        config = self.folder / f"sshd-{netns}.conf"
        config.write_text(
            f"ListenAddress {address}\nHostKey {keys / 'host'}\nPidFile {self.folder / (netns + '.pid')}\n"
            f"AuthorizedKeysFile {keys / 'authorized_keys'}\nPermitRootLogin prohibit-password\n"
            "PasswordAuthentication no\nKbdInteractiveAuthentication no\nUsePAM no\nStrictModes no\n"
            "MaxStartups 100\nMaxSessions 100\nSubsystem sftp internal-sftp\n")
        home = self.folder / f"home-{netns}"
        home.mkdir()
        # ip netns exec gives the command a mount namespace of its own: the
        # empty home is mounted there only.
        sshd = subprocess.Popen(
            netns_prefix(netns) + ["sh", "-c", 'mount --bind "$1" "$2" && exec "$3" -D -e -f "$4"', "sh",
                                   str(home), pwd.getpwuid(os.getuid()).pw_dir, SSHD, str(config)],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
            stderr=open(self.folder / f"sshd-{netns}.log", "ab"), preexec_fn=launch.die_with_parent)
        self.sshds.append(sshd)
        deadline = time.monotonic() + 10
        while subprocess.run(["ip", "netns", "exec", self.controller, "bash", "-c",
                              f"exec 3<>/dev/tcp/{address}/22"], capture_output=True).returncode != 0:
            if sshd.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError(f"sshd in {netns} did not start: "
                                   + (self.folder / f"sshd-{netns}.log").read_text())
            time.sleep(0.05)

    def start_file_server(self, site, address, user, password, files, faults=()):
        """An FTP file server on the site's network, holding files (a dict of
        path: bytes), with meter-sim's FTP faults; returns its journal's
        path. Started again for a site, it replaces that site's server."""
        root = self.folder / f"files-{site}"
        for path, content in files.items():
            (root / path).parent.mkdir(parents=True, exist_ok=True)
            (root / path).write_bytes(content)
        if site in self.file_servers:
            self.file_servers[site].stop()
            self.processes.remove(self.file_servers[site])
        server = launch.start_file_server(root, user, password, host=address, faults=faults,
                                          prefix=netns_prefix(f"{self.tag}-{site}"))
        self.processes.append(server)
        self.file_servers[site] = server
        return server.journal_path

    def inventory(self, package, images, targets, records_dir, **settings):
        """The inventory of these sites for fleet.yml: the package and the
        images (guard: path) on the controller, the tools unpacked on the
        jump hosts, and more settings for the group all."""
        return {"all": {
            "vars": {"meter_package": str(package), "meter_package_install": "unpack",
                     "meter_images": {guard: str(path) for guard, path in images.items()},
                     "meter_targets": targets, "meter_records_dir": str(records_dir),
                     "ansible_python_interpreter": "/usr/bin/python3", **settings},
            "children": {
                "jump_hosts": {"hosts": {
                    name: {"ansible_host": address, "ansible_user": "root", "meter_jump_dir": str(jump_dir),
                           "ansible_ssh_private_key_file": str(self.folder / "keys" / "client"),
                           "ansible_ssh_common_args": "-o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null"}
                    for name, address, jump_dir in self.jump_hosts.values()}},
                "meters": {"children": {
                    f"site_{site}": {
                        "vars": {"meter_site": site, "meter_jump_host": self.jump_hosts[site][0]},
                        "hosts": {name: {"meter_address": self.meters[name].address} for name in names}}
                    for site, names in self.site_meters.items()}},
            }}}

    def ansible_env(self):
        """The environment of ansible-playbook: the installed collection,
        its ansible.cfg, and Ansible's files in this folder."""
        return {**os.environ, "ANSIBLE_CONFIG": str(COLLECTION / "ansible.cfg"),
                "ANSIBLE_COLLECTIONS_PATH": str(self.collections),
                "ANSIBLE_SSH_CONTROL_PATH_DIR": str(self.folder / "cp"), "ANSIBLE_NOCOLOR": "1",
                "ANSIBLE_LOCAL_TEMP": str(self.folder / "ansible-local"), "ANSIBLE_HOST_KEY_CHECKING": "False"}

    def in_controller(self, *argv, **kwargs):
        """Runs a command in the controller's namespace."""
        return subprocess.run(netns_prefix(self.controller) + [str(a) for a in argv],
                              capture_output=True, text=True, **kwargs)

    def hold_meter_lock(self, name):
        """Holds a meter's lock as a run of meter-upgrade on its jump host
        holds it (a socket bound in the abstract namespace, which is the
        jump host's network namespace's); returns the holder, to kill."""
        meter = self.meters[name]
        holder = subprocess.Popen(
            netns_prefix(meter.netns) + [sys.executable, "-c", (
                "import socket, sys, time\n"
                "s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)\n"
                f"s.bind('\\0meter-upgrade/{meter.address}')\n"
                "s.listen(1)\n"
                "print('held', flush=True)\n"
                "time.sleep(600)\n")],
            stdout=subprocess.PIPE, text=True, preexec_fn=launch.die_with_parent)
        assert holder.stdout.readline() == "held\n"
        return holder

    def close(self):
        for meter in self.meters.values():
            if meter.process and meter.process not in self.processes:
                try:
                    meter.stop()
                except Exception:
                    meter.process._kill()
        for process in self.processes:
            try:
                process.stop()
            except Exception:
                process._kill()
        for sshd in self.sshds:
            sshd.terminate()
            try:
                sshd.wait(10)
            except subprocess.TimeoutExpired:
                sshd.kill()
        for netns in self.namespaces:
            subprocess.run(["ip", "netns", "delete", netns], capture_output=True)
