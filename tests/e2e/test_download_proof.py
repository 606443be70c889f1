"""A download is kept only when it is proven whole: by the SHA-256 in a
digest file beside it on the file server (PATH.sha256, else SHA256SUMS in its
folder), else by a size the server names for it. With neither, the run stops
before the meter is touched."""
import hashlib

import pytest

from conftest import NEW, OLD
from test_fault_matrix import DOWNLOADED, INSTALLED, NO_SIZE, STAGED, ages
from toolhelpers import (
    CHECKLIST, DOWNLOAD_INGUARD, DOWNLOAD_OUTGUARD, FROM_SERVER, METER, PREPARED_OUTPUT, retrieved,
    run_tool, text,
)

IG, OG = "releases/ig-2.04.flash", "releases/og-3.10.bin"
IG_SHA, OG_SHA = hashlib.sha256(NEW["u69_nios.flash"]).hexdigest(), hashlib.sha256(NEW["zfp"]).hexdigest()
OLD_SHA = hashlib.sha256(OLD["u69_nios.flash"]).hexdigest()
# The digests as sha256sum writes them: the Inguard's in a file of its own,
# the Outguard's in its folder's list, among others.
DIGESTS = {IG + ".sha256": f"{IG_SHA}  ig-2.04.flash\n".encode(),
           "releases/SHA256SUMS": f"{OLD_SHA}  ig-1.12.flash\n{OG_SHA} *og-3.10.bin\n".encode()}
# A server that names no size at all: no SIZE, no MLST, no count in its 150.
NAMELESS = NO_SIZE
IG_FAILED = DOWNLOAD_INGUARD + "failed.\n"
OG_FAILED = DOWNLOAD_INGUARD + "done.\n" + DOWNLOAD_OUTGUARD + "failed.\n"
UNPROVEN = ("meter-upgrade: RETR {0}: the file server named no usable size for it (SIZE, MLST, or in its "
            "reply) and keeps no digest beside it ({0}.sha256, or releases/SHA256SUMS naming it): the "
            "download cannot be proven whole; put a digest beside the image (sha256sum's output), or "
            "download it yourself and give its local path\n")
MISMATCH = "meter-upgrade: RETR {}: its SHA-256 is {}, not the {} of its digest\n"
HALF_IG_SHA = hashlib.sha256(NEW["u69_nios.flash"][:len(NEW["u69_nios.flash"]) // 2]).hexdigest()


def row(id, faults, files, status, output, errors, staged, journal):
    return pytest.param(faults, files, status, output, errors, staged, journal, id=id)


ROWS = [
    # Nothing proves the download: refused, whether the size is missing or
    # nonsense (SIZE and MLST 99999999999999999999, "(-1 bytes)").
    *(row(id, faults, {}, 7, IG_FAILED, UNPROVEN.format(IG), {}, retrieved(IG)) for id, faults in [
        ("no-size", NAMELESS),
        ("nonsense-size", ("ftp:nonsense-size",)),
        ("nonsense-mlst", ("ftp:nonsense-size", "ftp:no-size")),
        ("nonsense-opening-reply", ("ftp:nonsense-size", *NAMELESS, "ftp:150-size")),
    ]),
    # The digests prove what no size does.
    row("digests", NAMELESS, DIGESTS, 0, DOWNLOADED + PREPARED_OUTPUT + INSTALLED, "", STAGED,
        [f"RETR {IG}.sha256", f"RETR {IG}", f"RETR {OG}.sha256", "RETR releases/SHA256SUMS",
         f"RETR {OG}"]),
    # A digest holds whatever the server says of sizes: a wrong one refuses
    # a download, with no size or of the size announced...
    *(row(id, faults, {IG + ".sha256": f"{OLD_SHA}  ig-2.04.flash\n".encode()}, 7, IG_FAILED,
          MISMATCH.format(IG, IG_SHA, OLD_SHA), {}, [f"RETR {IG}.sha256", f"RETR {IG}"])
      for id, faults in [("wrong-digest-no-size", NAMELESS), ("wrong-digest", ())]),
    # ...and the right one a download cut short that the server called whole.
    row("cut-download", (*NAMELESS, f"RETR:{IG}:short"), DIGESTS, 7, IG_FAILED,
        MISMATCH.format(IG, HALF_IG_SHA, IG_SHA), {}, [f"RETR {IG}.sha256", f"RETR {IG}"]),
    # A digest file of the image's own that gives none for it (here cut
    # before its line end), or that cannot be read, fails the download; a
    # folder list that does not name the image says nothing of it, and the
    # size decides.
    row("bad-own-digest", (), {IG + ".sha256": IG_SHA.encode()}, 7, IG_FAILED,
        f"meter-upgrade: RETR {IG}.sha256: it gives no SHA-256 for ig-2.04.flash in sha256sum's "
        "format\n", {}, [f"RETR {IG}.sha256"]),
    row("own-digest-broken", (f"RETR:{IG}.sha256:drop",), DIGESTS, 7, IG_FAILED,
        f"meter-upgrade: RETR {IG}.sha256: the data connection broke: Connection reset by peer\n", {},
        [f"RETR {IG}.sha256"]),
    row("list-without-the-image", (), {"releases/SHA256SUMS": f"{OLD_SHA}  other\n".encode()}, 0,
        DOWNLOADED + PREPARED_OUTPUT + INSTALLED, "", STAGED, retrieved(IG, OG)),
    row("outguard-unproven", NAMELESS, {IG + ".sha256": DIGESTS[IG + ".sha256"]}, 7, OG_FAILED,
        UNPROVEN.format(OG), {"u69_nios.flash": "new"}, [f"RETR {IG}.sha256", f"RETR {IG}", *retrieved(OG)]),
]


@pytest.mark.parametrize("faults,files,status,output,errors,staged,journal", ROWS)
def test_a_download_is_kept_only_when_proven_whole(meter, file_server, images, tmp_path, faults, files,
                                                   status, output, errors, staged, journal):
    sim = meter()
    server = file_server(*faults, extra_files=files)
    work = tmp_path / "work"
    work.mkdir()
    run = run_tool("igog", "-t", METER, *FROM_SERVER, "-s", "-g", IG, "-o", OG, cwd=work)
    assert (run.returncode, text(run), run.stderr.decode()) == (status, CHECKLIST + output, errors)
    assert server.ftp_journal() == journal
    # Only proven images, under their own names: no temporary file is left.
    assert sorted(p.name for p in work.iterdir()) == sorted(staged)
    assert ages(work, ("u69_nios.flash", "zfp"), images) == staged
    if status != 0:
        assert sim.remote_journal() == [] and sim.ftp_journal(None) == []
