#!/usr/bin/python3
"""Downloads an image from a site's FTP file server onto the jump host."""
import ftplib
import hashlib
import os
import socket
import time

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.meter_upgrade.fleet.plugins.module_utils.digest import sha256_of

DOCUMENTATION = r"""
---
module: fetch_image
short_description: Downloads a firmware image from an FTP file server, bounded in time and checked by SHA-256
description:
  - Downloads one file from an FTP server (binary, passive) onto the jump host, under a temporary name beside
    I(dest), and renames it into place only when its SHA-256 is I(sha256); otherwise nothing is left behind. A
    file already at I(dest) with that SHA-256 is not downloaded again.
  - Every wait is bounded - connecting and each reply or receive (I(timeout)), the whole transfer
    (I(transfer_timeout)), and its pace - a window of I(rate_window) seconds in which fewer than
    I(min_rate) bytes a second arrive ends it - so a server that stalls or trickles fails the step with a cause.
  - The password is an option of its own that Ansible keeps out of every output and log; it never appears on a
    command line. M(ansible.builtin.get_url) takes FTP credentials only inside its URL, and bounds each receive
    but neither the whole transfer nor its pace.
version_added: "1.0.0"
author: meter-upgrade developers
options:
  host:
    description: The file server.
    type: str
    required: true
  port:
    description: Its FTP port.
    type: int
    default: 21
  user:
    description: The account.
    type: str
    required: true
  password:
    description: The account's password.
    type: str
    required: true
  path:
    description: The image's path on the server.
    type: str
    required: true
  dest:
    description: Where the image goes on the jump host; its folder is made.
    type: path
    required: true
  sha256:
    description: The SHA-256 the image must have.
    type: str
    required: true
  timeout:
    description: Seconds for the connection and for each reply or receive.
    type: int
    default: 60
  transfer_timeout:
    description: Seconds the whole transfer may take.
    type: int
    default: 600
  min_rate:
    description: Bytes a second the transfer must move, on average over each I(rate_window).
    type: int
    default: 100
  rate_window:
    description: Seconds over which the pace is measured.
    type: int
    default: 120
"""

EXAMPLES = r"""
- name: Download the Inguard image from the site's file server
  meter_upgrade.fleet.fetch_image:
    host: files.south.example.net
    user: firmware
    password: "{{ vault_south_ftp_password }}"
    path: releases/ig-2.04.flash
    dest: /var/lib/meter-fleet/images/5b0c.../ig-2.04.flash
    sha256: 5b0c...
"""

RETURN = r"""
size:
  description: The image's size in bytes.
  returned: success
  type: int
seconds:
  description: How long the download took (0 when the file was there already).
  returned: success
  type: float
"""


class TooSlow(Exception):
    pass


def download(params, partial):
    """RETR into `partial`; returns (size, SHA-256). Raises TooSlow past the
    whole-transfer bound or below the pace."""
    start = time.monotonic()
    window_start, window_bytes = start, 0
    digest, size = hashlib.sha256(), 0
    # Closed without QUIT on a failure: a server that trickles would make
    # QUIT wait for its transfer.
    server = ftplib.FTP(timeout=params["timeout"])
    try:
        server.connect(params["host"], params["port"])
        server.login(params["user"], params["password"])
        server.voidcmd("TYPE I")
        with server.transfercmd("RETR " + params["path"]) as data, open(partial, "wb") as out:
            while True:
                now = time.monotonic()
                if now - start > params["transfer_timeout"]:
                    raise TooSlow("the transfer took longer than %d s (%d bytes so far)"
                                  % (params["transfer_timeout"], size))
                if now - window_start >= params["rate_window"]:
                    if window_bytes < params["min_rate"] * params["rate_window"]:
                        raise TooSlow("%d bytes in %d s, less than %d bytes a second"
                                      % (window_bytes, params["rate_window"], params["min_rate"]))
                    window_start, window_bytes = now, 0
                # Each receive waits at most until the next check is due.
                data.settimeout(max(0.05, min(params["timeout"],
                                              params["rate_window"] - (now - window_start),
                                              params["transfer_timeout"] - (now - start))))
                try:
                    chunk = data.recv(1 << 16)
                except socket.timeout:
                    now = time.monotonic()
                    if now - window_start < params["rate_window"] and now - start <= params["transfer_timeout"]:
                        raise
                    continue
                if not chunk:
                    break
                digest.update(chunk)
                out.write(chunk)
                size += len(chunk)
                window_bytes += len(chunk)
        server.voidresp()
        server.quit()
    finally:
        server.close()
    return size, digest.hexdigest()


def main():
    module = AnsibleModule(argument_spec={
        "host": {"type": "str", "required": True},
        "port": {"type": "int", "default": 21},
        "user": {"type": "str", "required": True},
        "password": {"type": "str", "required": True, "no_log": True},
        "path": {"type": "str", "required": True},
        "dest": {"type": "path", "required": True},
        "sha256": {"type": "str", "required": True},
        "timeout": {"type": "int", "default": 60},
        "transfer_timeout": {"type": "int", "default": 600},
        "min_rate": {"type": "int", "default": 100},
        "rate_window": {"type": "int", "default": 120},
    })
    params = module.params
    expected = params["sha256"].lower()
    dest = params["dest"]
    if sha256_of(dest) == expected:
        module.exit_json(changed=False, size=os.path.getsize(dest), seconds=0.0)
    os.makedirs(os.path.dirname(dest), exist_ok=True)
    partial = "%s.%d.partial" % (dest, os.getpid())
    where = "ftp://%s/%s" % (params["host"], params["path"])
    start = time.monotonic()
    try:
        size, digest = download(params, partial)
    except (OSError, EOFError, ftplib.Error, TooSlow) as error:
        if os.path.exists(partial):
            os.unlink(partial)
        cause = str(error) or type(error).__name__
        if isinstance(error, socket.timeout):
            cause = "no answer or data within %d s" % params["timeout"]
        module.fail_json(msg="%s: %s" % (where, cause))
    if digest != expected:
        os.unlink(partial)
        module.fail_json(msg="%s: SHA-256 %s, not the controller's %s (%d bytes): not kept" % (
            where, digest, expected, size))
    os.replace(partial, dest)
    module.exit_json(changed=True, size=size, seconds=round(time.monotonic() - start, 3))


if __name__ == "__main__":
    main()
