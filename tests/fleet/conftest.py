"""The collection, the two sites, the package and the images for the fleet
collection's tests."""
import json
import subprocess

import pytest

from sites import PLAYBOOK, Sites, build_package, install_collection
from metersim.images import NEW

NEW_INGUARD, NEW_OUTGUARD = NEW["u69_nios.flash"], NEW["zfp"]
FILE_SERVER_PASSWORD = "fw-secret-7"
SITES = {"north": ["n1", "n2", "n3"], "south": ["s1", "s2", "s3"]}


@pytest.fixture(scope="session")
def package():
    """The Debian package, built once."""
    return build_package()


@pytest.fixture(scope="session")
def collection(tmp_path_factory):
    """The collection, built with ansible-galaxy and installed from its
    tarball; the path for ANSIBLE_COLLECTIONS_PATH."""
    return install_collection(tmp_path_factory.mktemp("collection"))


@pytest.fixture(scope="module")
def fleet(tmp_path_factory, package, collection):
    """The sites, an inventory for them, and functions that run the playbook
    from the controller's namespace: the rig of one story, told in acts."""
    folder = tmp_path_factory.mktemp("fleet")
    sites = Sites(folder, SITES, collection)
    images = folder / "images"
    images.mkdir()
    (images / "ig-2.04.flash").write_bytes(NEW_INGUARD)
    (images / "og-3.10.bin").write_bytes(NEW_OUTGUARD)
    # A relative records folder is the inventory's (folder), whatever the
    # current directory.
    records = folder / "records"
    # The south site downloads the images from a file server of its own.
    def south_file_server(*faults):
        return sites.start_file_server(
            "south", "127.0.0.9", "firmware", FILE_SERVER_PASSWORD,
            {"releases/ig-2.04.flash": NEW_INGUARD, "releases/og-3.10.bin": NEW_OUTGUARD}, faults)

    sites.file_server_journal = south_file_server()
    sites.south_file_server = south_file_server
    inventory = sites.inventory(package, {"inguard": images / "ig-2.04.flash", "outguard": images / "og-3.10.bin"},
                                {"inguard": "2.04", "outguard": "3.10"}, "records", meter_retry_delay=0)
    inventory["all"]["children"]["jump_hosts"]["hosts"]["jump-south"]["meter_file_server"] = {
        "host": "127.0.0.9", "user": "firmware", "password": "{{ vault_file_server_password }}",
        "paths": {"inguard": "releases/ig-2.04.flash", "outguard": "releases/og-3.10.bin"}}
    # The password as an Ansible Vault variable, opened with a password file.
    (folder / "vault-password").write_text("vault-pass\n")
    vault = subprocess.run(["ansible-vault", "encrypt_string", "--vault-password-file", str(folder / "vault-password"),
                            FILE_SERVER_PASSWORD, "--name", "vault_file_server_password"],
                           capture_output=True, text=True, check=True)
    (folder / "group_vars").mkdir()
    (folder / "group_vars" / "all.yml").write_text(vault.stdout)
    (folder / "inventory.yml").write_text(json.dumps(inventory, indent=1))
    env = sites.ansible_env()
    command = ["ansible-playbook", "-i", folder / "inventory.yml", "--vault-password-file", folder / "vault-password",
               PLAYBOOK]

    def playbook(*args):
        """Runs the playbook with the given arguments; returns the process."""
        run = sites.in_controller(*command, *args, env=env, timeout=300)
        with (folder / "ansible.log").open("a") as log:
            log.write(run.stdout + run.stderr)
        return run

    def start_playbook(*args):
        """Starts the playbook in a session of its own, as a terminal's
        foreground job: os.killpg(process.pid, SIGINT) is a Ctrl-C."""
        return subprocess.Popen(["ip", "netns", "exec", sites.controller] + [str(a) for a in command + list(args)],
                                env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT, text=True, start_new_session=True)

    sites.playbook = playbook
    sites.start_playbook = start_playbook
    sites.output = lambda: (folder / "ansible.log").read_text()
    sites.records = records
    try:
        yield sites
    finally:
        sites.close()
