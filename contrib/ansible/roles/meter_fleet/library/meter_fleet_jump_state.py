#!/usr/bin/python3
"""What a jump host holds already, in one SSH exchange: whether its copy of
the package has the controller's SHA-256, which package its unpacked tools
came from, and which images are missing or differ. prepare.yml then sends
only what is missing. Changes nothing."""
import hashlib
import os

from ansible.module_utils.basic import AnsibleModule

UNPACKED_MARK = ".package-sha256"


def sha256(path):
    digest = hashlib.sha256()
    try:
        with open(path, "rb") as f:
            for chunk in iter(lambda: f.read(1 << 20), b""):
                digest.update(chunk)
    except OSError:
        return None
    return digest.hexdigest()


def main():
    module = AnsibleModule(argument_spec={
        "jump_dir": {"type": "path", "required": True},
        "package": {"type": "path", "required": True},
        "package_sha256": {"type": "str", "required": True},
        "images": {"type": "dict", "default": {}},
    }, supports_check_mode=True)
    params = module.params
    try:
        with open(os.path.join(params["jump_dir"], "root", UNPACKED_MARK)) as f:
            unpacked = f.read().strip()
    except OSError:
        unpacked = None
    module.exit_json(
        changed=False,
        package_ok=sha256(params["package"]) == params["package_sha256"],
        unpacked_ok=unpacked == params["package_sha256"]
        and os.path.exists(os.path.join(params["jump_dir"], "root", "usr", "bin", "meter-upgrade")),
        images_missing=sorted(guard for guard, image in params["images"].items()
                              if sha256(image["path"]) != image["sha256"]))


if __name__ == "__main__":
    main()
