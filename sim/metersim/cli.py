"""Command lines of meter-sim and ftp-file-server, and the main loop that
serves until SIGTERM or SIGINT (SIGHUP power-cycles the meter)."""

import argparse
import ipaddress
import logging
import os
import queue
import signal
import sys

from . import account, ftp, state
from .faults import FaultError, parse_faults
from .journal import Journal
from .remote import RemoteServer


def _float_seconds(text):
    value = float(text)
    if value < 0:
        raise argparse.ArgumentTypeError("must not be negative")
    return value


def _count(text):
    value = int(text)
    if value < 1:
        raise argparse.ArgumentTypeError("must be at least 1")
    return value


def _port(text):
    value = int(text)
    if not 0 <= value <= 65535:
        raise argparse.ArgumentTypeError("not a port number")
    return value


def _common_options(parser):
    parser.add_argument("--root", required=True, metavar="DIR",
                        help="directory that is the server's file system")
    parser.add_argument("--host", default="127.0.0.1",
                        help="address to listen on (default %(default)s)")
    parser.add_argument("--journal", metavar="FILE",
                        help="append one line per event to FILE")
    parser.add_argument("--journal-times", action="store_true",
                        help="start each journal line with the time it was "
                        "written (seconds since the epoch)")
    parser.add_argument("--fault", action="append", default=[], metavar="SPEC",
                        help="switch a fault on (repeatable); see sim/README.md")
    parser.add_argument("--ftp-idle-seconds", type=_float_seconds, default=300,
                        metavar="N", help="close an FTP control connection "
                        "idle for N seconds (default 300)")
    parser.add_argument("--verbose", action="store_true",
                        help="log the FTP server's activity on stderr")


def _meter_parser():
    parser = argparse.ArgumentParser(
        prog="meter-sim",
        description="A simulated meter: remote interface and FTP server.")
    _common_options(parser)
    parser.add_argument("--remote-port", type=_port, default=3490, metavar="PORT",
                        help="remote-interface port (default %(default)s)")
    parser.add_argument("--ftp-port", type=_port, default=21, metavar="PORT",
                        help="FTP port (default %(default)s)")
    parser.add_argument("--state", metavar="FILE",
                        help="keep the meter's state in FILE as JSON")
    parser.add_argument("--version-text", metavar="TEXT",
                        help="answer VERSION? with TEXT, verbatim")
    parser.add_argument("--upgrade-seconds", type=_float_seconds, default=2.0,
                        metavar="N", help="time IGUPGRADE takes (default 2)")
    parser.add_argument("--answer-while-programming", action="store_true",
                        help="carry out other sessions' lines at once while "
                        "the Inguard is being programmed (default: they wait "
                        "until it is over)")
    parser.add_argument("--inguard-version", default=state.DEFAULT_INGUARD,
                        metavar="V", help="Inguard version at start-up "
                        "(default %(default)s)")
    parser.add_argument("--outguard-version", default=state.DEFAULT_OUTGUARD,
                        metavar="V", help="Outguard version at start-up when "
                        "DIR has no /usr/bin/zfp (default %(default)s)")
    parser.add_argument("--meters", type=_count, default=1, metavar="N",
                        help="simulate N meters, on --host and the N-1 "
                        "addresses after it; {address} in --root, --journal "
                        "and --state stands for each meter's address")
    return parser


def _file_server_parser():
    parser = argparse.ArgumentParser(
        prog="ftp-file-server",
        description="A plain FTP file server with one account.")
    _common_options(parser)
    parser.add_argument("--port", type=_port, default=21,
                        help="FTP port (default %(default)s)")
    parser.add_argument("--user", required=True,
                        help="the account's user name")
    parser.add_argument("--password", required=True,
                        help="the account's password")
    return parser


def _setup_logging(verbose):
    logging.basicConfig(stream=sys.stderr,
                        format="%(name)s: %(levelname)s: %(message)s")
    logging.getLogger("pyftpdlib").setLevel(
        logging.INFO if verbose else logging.WARNING)


def _serve(name, services, meters=(), journals=()):
    """Starts the services, says "<name> ready", and serves until told to
    stop (SIGHUP power-cycles every meter). Returns the exit status."""
    requests = queue.SimpleQueue()
    signal.signal(signal.SIGTERM, lambda *_: requests.put("stop"))
    signal.signal(signal.SIGINT, lambda *_: requests.put("stop"))
    if meters:
        signal.signal(signal.SIGHUP, lambda *_: requests.put("power-cycle"))
    for service in services:
        service.start()
    try:
        sys.stdout.write("%s ready\n" % name)
        sys.stdout.flush()
    except OSError:
        pass
    try:
        while True:
            try:
                request = requests.get(timeout=0.5)
            except queue.Empty:
                continue
            if request == "stop":
                break
            if request == "power-cycle":
                for meter in meters:
                    meter.power_cycle()
    finally:
        for service in services:
            service.stop()
        for journal in journals:
            journal.close()
    return 0


def _open_journal(parser, args, path=None):
    path = path or args.journal
    try:
        return Journal(path, times=args.journal_times)
    except OSError as err:
        parser.exit(1, "%s: cannot open the journal %s: %s\n"
                    % (parser.prog, path, err.strerror or err))


def _listen_error(name, what, host, port, err):
    sys.stderr.write("%s: cannot listen for %s on %s port %d: %s\n"
                     % (name, what, host, port, err.strerror or err))
    return 1


def _read_command_line(parser, argv, remote_allowed):
    """The parsed options and faults; a bad one is a usage error."""
    args = parser.parse_args(argv)
    try:
        faults = parse_faults(args.fault, remote_allowed=remote_allowed)
    except FaultError as err:
        parser.error(str(err))
    _setup_logging(args.verbose)
    return args, faults


def meter_main(argv=None):
    parser = _meter_parser()
    args, faults = _read_command_line(parser, argv, remote_allowed=True)
    # A CR inside the text is sent as it is, as a hostile meter could; one
    # at its end would be taken for the line end's.
    if args.version_text is not None and ("\n" in args.version_text
                                          or args.version_text.endswith("\r")):
        parser.error("--version-text must be one line")

    addresses = _meter_addresses(parser, args)
    meters, journals, services = [], [], []
    # Every meter has its own file system, journal, state, faults' counters
    # and servers; the FTP servers of all share one IO loop's thread.
    ftp_service = None
    try:
        for host in addresses:
            def own(path):
                return path.replace("{address}", host) if path else path
            root = os.path.abspath(own(args.root))
            os.makedirs(os.path.join(root, "usr", "bin"), exist_ok=True)
            journal = _open_journal(parser, args, own(args.journal))
            journals.append(journal)
            meter = state.Meter(root, state_path=own(args.state),
                                version_text=args.version_text,
                                inguard_version=args.inguard_version,
                                outguard_version=args.outguard_version,
                                upgrade_seconds=args.upgrade_seconds,
                                answer_while_programming=args.answer_while_programming)
            meters.append(meter)
            meter_faults = parse_faults(args.fault, remote_allowed=True)
            if not faults.remote_off:
                what, port = "the remote interface", args.remote_port
                services.append(RemoteServer(meter, journal, meter_faults,
                                             host, port))
            if not faults.ftp_off:
                what, port = "FTP", args.ftp_port
                handler = ftp.make_handler(journal, meter_faults,
                                           account.METER_USER,
                                           account.METER_PASSWORD, root,
                                           "%s FTP server ready." % state.MODEL,
                                           args.ftp_idle_seconds)
                if ftp_service is None:
                    ftp_service = ftp.FtpService(handler, host, port)
                    services.append(ftp_service)
                    server = ftp_service.server
                else:
                    server = ftp_service.add(handler, host, port)
                meter.on_power_cycle.append(
                    lambda server=server: ftp_service.close_sessions(server))
    except OSError as err:
        for service in services:
            service.stop()
        return _listen_error("meter-sim", what, host, port, err)
    return _serve("meter-sim", services, meters=meters, journals=journals)


def _meter_addresses(parser, args):
    """The addresses of the meters: --host and the --meters - 1 after it.
    With more than one meter, each needs files of its own."""
    if args.meters == 1:
        return [args.host]
    for option, path in (("--root", args.root), ("--journal", args.journal),
                         ("--state", args.state)):
        if path and "{address}" not in path:
            parser.error("with --meters, %s must contain {address}" % option)
    try:
        first = ipaddress.ip_address(args.host)
        return [str(first + i) for i in range(args.meters)]
    except ValueError:
        parser.error("with --meters, --host must be an IP address from "
                     "which the next %d are free" % (args.meters - 1))


def file_server_main(argv=None):
    parser = _file_server_parser()
    args, faults = _read_command_line(parser, argv, remote_allowed=False)

    root = os.path.abspath(args.root)
    os.makedirs(root, exist_ok=True)
    journal = _open_journal(parser, args)
    services = []
    if not faults.ftp_off:
        handler = ftp.make_handler(journal, faults, args.user, args.password,
                                   root, "FTP file server ready.",
                                   args.ftp_idle_seconds)
        try:
            services.append(ftp.FtpService(handler, args.host, args.port))
        except OSError as err:
            return _listen_error("ftp-file-server", "FTP", args.host,
                                 args.port, err)
    return _serve("ftp-file-server", services, journals=[journal])
