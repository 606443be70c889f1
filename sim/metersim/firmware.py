"""Firmware images in the meter's file system: where a meter path lies on the
host, and what version an image reports."""

import hashlib
import os
import re

# Only this much of an image is searched for its version stamp.
STAMP_WINDOW = 256
_STAMP = re.compile(rb"VERSION=([^\s\x00]+)")

OUTGUARD_IMAGE = "/usr/bin/zfp"
OUTGUARD_MISSING = "none (the Outguard will not start)"


def meter_path(root, path):
    """Returns the host path of `path` in the meter's file system rooted at
    `root`, or None when it would lie outside it (through "..", or a symbolic
    link that leads out). A relative path is taken from "/"."""
    root = os.path.realpath(root)
    host = os.path.realpath(os.path.join(root, path.lstrip("/")))
    if host != root and not host.startswith(root + os.sep):
        return None
    return host


def image_version(data):
    """The version an image reports: the token after VERSION= when its first
    bytes carry one, else "sha-" and the first 8 hex digits of its SHA-256."""
    match = _STAMP.search(data[:STAMP_WINDOW])
    if match:
        return match.group(1).decode("ascii", "replace")
    return "sha-" + hashlib.sha256(data).hexdigest()[:8]


def read_image(host_path):
    """The bytes of a regular file, or None when it is missing, not a regular
    file, unreadable or empty."""
    try:
        if not os.path.isfile(host_path):
            return None
        with open(host_path, "rb") as f:
            data = f.read()
    except OSError:
        return None
    return data or None


def outguard_version(root, default=None):
    """The version the Outguard starts with after a power cycle. Without a
    usable image it does not start; `default`, when given, is used instead."""
    host = meter_path(root, OUTGUARD_IMAGE)
    data = read_image(host) if host else None
    if data is None:
        return default if default is not None else OUTGUARD_MISSING
    return image_version(data)
