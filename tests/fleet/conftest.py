"""The two sites, the package and the images for the fleet collection's test."""
import json
import os
import subprocess
from pathlib import Path

import pytest

from sites import REPO, Sites
from metersim.images import NEW

PLAYBOOK = REPO / "contrib" / "ansible" / "fleet.yml"
NEW_INGUARD, NEW_OUTGUARD = NEW["u69_nios.flash"], NEW["zfp"]
FILE_SERVER_PASSWORD = "fw-secret-7"
SITES = {"north": ["n1", "n2", "n3"], "south": ["s1", "s2", "s3"]}


@pytest.fixture(scope="session")
def package(tmp_path_factory):
    """The Debian package, built once (BUILD_PACKAGE names its build folder)."""
    folder = os.environ.get("METER_PACKAGE_BUILD", str(REPO / "build-package"))
    built = subprocess.run([str(REPO / "scripts" / "package"), folder], capture_output=True, text=True, check=True)
    return Path(built.stdout.strip())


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
    inventory = {
        "all": {
            "vars": {
                "meter_package": str(package),
                "meter_package_install": "unpack",
                "meter_images": {"inguard": str(images / "ig-2.04.flash"), "outguard": str(images / "og-3.10.bin")},
                "meter_targets": {"inguard": "2.04", "outguard": "3.10"},
                "meter_records_dir": "records",
                "meter_retry_delay": 0,
                "ansible_python_interpreter": "/usr/bin/python3",
            },
            "children": {
                "jump_hosts": {"hosts": {
                    name: {"ansible_host": address, "ansible_user": "root", "meter_jump_dir": str(jump_dir),
                           "ansible_ssh_private_key_file": str(tmp_path / "keys" / "client"),
                           "ansible_ssh_common_args": "-o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null"}
                    for name, address, jump_dir in sites.jump_hosts.values()}},
                "meters": {"children": {
                    f"site_{site}": {
                        "vars": {"meter_site": site, "meter_jump_host": sites.jump_hosts[site][0]},
                        "hosts": {name: {"meter_address": sites.meters[name].address} for name in names}}
                    for site, names in SITES.items()}},
            },
        },
    }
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
    env = {**os.environ, "ANSIBLE_SSH_CONTROL_PATH_DIR": str(tmp_path / "cp"), "ANSIBLE_NOCOLOR": "1",
           "ANSIBLE_LOCAL_TEMP": str(tmp_path / "ansible-local"), "ANSIBLE_HOST_KEY_CHECKING": "False",
           "ANSIBLE_CONFIG": str(PLAYBOOK.parent / "ansible.cfg")}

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
