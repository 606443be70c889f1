#!/usr/bin/python3
"""What a jump host holds already, in one SSH exchange."""
import os

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.meter_upgrade.fleet.plugins.module_utils.digest import sha256_of

DOCUMENTATION = r"""
---
module: jump_state
short_description: Tells what a jump host holds already (the package, the unpacked tools, the images)
description:
  - In one SSH exchange - whether the jump host's copy of the package has the controller's SHA-256, whether
    its unpacked tools came from that package, and which images are missing or differ. The role's prepare
    step then sends only what is missing. Changes nothing.
version_added: "1.0.0"
author: meter-upgrade developers
options:
  jump_dir:
    description: The collection's folder on the jump host.
    type: path
    required: true
  package:
    description: The package's copy on the jump host.
    type: path
    required: true
  package_sha256:
    description: The SHA-256 of the package on the controller.
    type: str
    required: true
  images:
    description: Per guard, where its image lies on the jump host (C(path)) and its SHA-256 (C(sha256)).
    type: dict
    default: {}
"""

EXAMPLES = r"""
- name: See what the jump host holds already
  meter_upgrade.fleet.jump_state:
    jump_dir: /var/lib/meter-fleet
    package: /var/lib/meter-fleet/package/meter-upgrade_1.0.0_amd64.deb
    package_sha256: 3f1e...
    images:
      inguard: {path: /var/lib/meter-fleet/images/5b0c.../ig-2.04.flash, sha256: 5b0c...}
  register: jump_state
"""

RETURN = r"""
package_ok:
  description: Whether the package's copy has the controller's SHA-256.
  returned: always
  type: bool
unpacked_ok:
  description: Whether the tools unpacked in JUMP_DIR/root came from that package.
  returned: always
  type: bool
images_missing:
  description: The guards whose image is missing or differs.
  returned: always
  type: list
  elements: str
"""

UNPACKED_MARK = ".package-sha256"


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
        package_ok=sha256_of(params["package"]) == params["package_sha256"],
        unpacked_ok=unpacked == params["package_sha256"]
        and os.path.exists(os.path.join(params["jump_dir"], "root", "usr", "bin", "meter-upgrade")),
        images_missing=sorted(guard for guard, image in params["images"].items()
                              if sha256_of(image["path"]) != image["sha256"]))


if __name__ == "__main__":
    main()
