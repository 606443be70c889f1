"""The two sites, the package and the images for the fleet collection's test."""
import json
import subprocess

import pytest

from sites import PLAYBOOK, Sites, build_package
from metersim.images import NEW

NEW_INGUARD, NEW_OUTGUARD = NEW["u69_nios.flash"], NEW["zfp"]
FILE_SERVER_PASSWORD = "fw-secret-7"
SITES = {"north": ["n1", "n2", "n3"], "south": ["s1", "s2", "s3"]}


@pytest.fixture(scope="session")
def package():
    """The Debian package, built once."""
    return build_package()


@pytest.fixture
def fleet(tmp_path, package):
    """The sites, an inventory for them, and a function that runs the
    playbook from the controller's namespace."""
    sites = Sites(tmp_path, SITES)
    images = tmp_path / "images"
    images.mkdir()
    (images / "ig-2.04.flash").write_bytes(NEW_INGUARD)
    (images / "og-3.10.bin").write_bytes(NEW_OUTGUARD)
    # A relative records folder is the inventory's (tmp_path), whatever the
    # current directory.
    records = tmp_path / "records"
    # The south site downloads the images from a file server of its own.
    sites.file_server_journal = sites.start_file_server(
        "south", "127.0.0.9", "firmware", FILE_SERVER_PASSWORD,
        {"releases/ig-2.04.flash": NEW_INGUARD, "releases/og-3.10.bin": NEW_OUTGUARD})
    inventory = sites.inventory(package, {"inguard": images / "ig-2.04.flash", "outguard": images / "og-3.10.bin"},
                                {"inguard": "2.04", "outguard": "3.10"}, "records", meter_retry_delay=0)
    inventory["all"]["children"]["jump_hosts"]["hosts"]["jump-south"]["meter_file_server"] = {
        "host": "127.0.0.9", "user": "firmware", "password": "{{ vault_file_server_password }}",
        "paths": {"inguard": "releases/ig-2.04.flash", "outguard": "releases/og-3.10.bin"}}
    # The password as an Ansible Vault variable, opened with a password file.
    (tmp_path / "vault-password").write_text("vault-pass\n")
    vault = subprocess.run(["ansible-vault", "encrypt_string", "--vault-password-file", str(tmp_path / "vault-password"),
                            FILE_SERVER_PASSWORD, "--name", "vault_file_server_password"],
                           capture_output=True, text=True, check=True)
    (tmp_path / "group_vars").mkdir()
    (tmp_path / "group_vars" / "all.yml").write_text(vault.stdout)
    (tmp_path / "inventory.yml").write_text(json.dumps(inventory, indent=1))
    env = sites.ansible_env()

    def playbook(*args):
        """Runs fleet.yml with the given arguments; returns the process."""
        run = sites.in_controller("ansible-playbook", "-i", tmp_path / "inventory.yml",
                                  "--vault-password-file", tmp_path / "vault-password", PLAYBOOK, *args,
                                  env=env, timeout=300)
        (tmp_path / "ansible.log").open("a").write(run.stdout + run.stderr)
        return run

    sites.playbook = playbook
    sites.output = lambda: (tmp_path / "ansible.log").read_text()
    sites.records = records
    try:
        yield sites
    finally:
        sites.close()
