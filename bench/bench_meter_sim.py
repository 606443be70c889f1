"""The simulated meter as the upload benchmark runs it: sim/meter-sim itself,
except for how its FTP server takes in an upload. pyftpdlib reads the data
connection 64 KiB at a time into Python and writes that to the file, and so
tops out below what the clients can send over loopback, which would hide any
difference between them. Here the bytes go from the socket to the file with
splice(2) through a pipe, READ_SIZE at a time, and never pass through Python.
The FTP fault switches do not apply to such uploads.

    /usr/bin/python3 bench/bench_meter_sim.py READ_SIZE [meter-sim options]
"""

import fcntl
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.realpath(__file__)),
                                "..", "sim"))

from metersim import cli, ftp  # noqa: E402


class SplicingDTPHandler(ftp.SimDTPHandler):
    read_size = 1 << 20
    _pipe = None

    def handle_read(self):
        if self._data_wrapper is not None:  # ASCII mode
            return super().handle_read()
        if self._pipe is None:
            self._pipe = os.pipe()
            fcntl.fcntl(self._pipe[1], fcntl.F_SETPIPE_SZ, self.read_size)
        pipe_out, pipe_in = self._pipe
        try:
            count = os.splice(self.socket.fileno(), pipe_in, self.read_size,
                              flags=os.SPLICE_F_MOVE | os.SPLICE_F_NONBLOCK)
        except (BlockingIOError, InterruptedError):
            return
        if count == 0:
            self.handle_close()  # the client has sent the whole file
            return
        self.tot_bytes_received += count
        # Any other error reaches pyftpdlib, which answers 426 and closes.
        while count:
            count -= os.splice(pipe_out, self.file_obj.fileno(), count,
                               flags=os.SPLICE_F_MOVE)

    handle_read_event = handle_read

    def close(self):
        super().close()
        if self._pipe is not None:
            for end in self._pipe:
                os.close(end)
            self._pipe = None


if __name__ == "__main__":
    SplicingDTPHandler.read_size = int(sys.argv.pop(1))
    ftp.SimFTPHandler.dtp_handler = SplicingDTPHandler
    sys.exit(cli.meter_main())
