"""Downloads one file from an FTP server and checks its SHA-256.

    python3 ftp_fetch.py HOST USER REMOTE_PATH DEST SHA256    (password on stdin)

The password comes on standard input, so that no command line shows it.
The file is written beside DEST under a temporary name and renamed into
place only when its SHA-256 is the expected one. Exit status 0 on success,
1 with a message on standard error otherwise. Every wait is bounded (60 s).
"""
import ftplib
import hashlib
import os
import sys


def main():
    host, user, remote_path, dest, expected = sys.argv[1:6]
    password = sys.stdin.readline().rstrip("\n")
    partial = dest + ".partial"
    os.makedirs(os.path.dirname(dest), exist_ok=True)
    digest = hashlib.sha256()
    try:
        with ftplib.FTP(host, timeout=60) as server, open(partial, "wb") as out:
            server.login(user, password)

            def write(chunk):
                digest.update(chunk)
                out.write(chunk)

            server.retrbinary("RETR " + remote_path, write)
    except (OSError, EOFError, ftplib.Error) as error:
        if os.path.exists(partial):
            os.unlink(partial)
        print(f"ftp_fetch: {host}: {remote_path}: {error}", file=sys.stderr)
        return 1
    if digest.hexdigest() != expected.lower():
        os.unlink(partial)
        print(f"ftp_fetch: {remote_path}: SHA-256 {digest.hexdigest()}, expected {expected}", file=sys.stderr)
        return 1
    os.replace(partial, dest)
    return 0


if __name__ == "__main__":
    sys.exit(main())
