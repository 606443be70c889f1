"""Firmware images for tests and benchmarks: what a simulated meter carries
before an upgrade (OLD) and the images an upgrade installs (NEW), by their
file names on the meter. The version stamps are those the meter reports."""

OLD = {"u69_nios.flash": b"VERSION=1.12\n" + bytes(range(256)) * 8,
       "zfp": b"VERSION=3.07\n" + b"old outguard program\n" * 200}
NEW = {"u69_nios.flash": b"VERSION=2.04\n" + bytes(range(256)) * 600,
       "zfp": b"VERSION=3.10\n" + bytes(reversed(range(256))) * 900}
