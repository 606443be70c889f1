"""A stand-in for logind on a private system bus, for the sleep inhibitor's
tests: it owns org.freedesktop.login1 and answers Manager.Inhibit with the
write end of a pipe, and records each call and the moment every copy of its
descriptor was closed (the inhibitor released), one line each:

    <seconds since the epoch> inhibit <what>|<who>|<why>|<mode>
    <seconds since the epoch> released

Usage: logind_standin.py BUS_ADDRESS RECORD_FILE [--refuse]. It prints
"ready" once it owns its name, and runs until it is killed. With --refuse it
records each call and answers it with an AccessDenied error, as logind does
when its policy does not let the caller block sleep."""
import os
import sys
import threading
import time

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

MANAGER = "org.freedesktop.login1.Manager"


def record(path, text):
    with open(path, "a", encoding="utf-8") as f:
        f.write("%.6f %s\n" % (time.time(), text))


class Manager(dbus.service.Object):
    def __init__(self, bus, path, refuse):
        super().__init__(bus, "/org/freedesktop/login1")
        self.path = path
        self.refuse = refuse

    @dbus.service.method(MANAGER, in_signature="ssss", out_signature="h")
    def Inhibit(self, what, who, why, mode):
        record(self.path, "inhibit %s|%s|%s|%s" % (what, who, why, mode))
        if self.refuse:
            raise dbus.exceptions.DBusException(
                "Access denied", name="org.freedesktop.DBus.Error.AccessDenied")
        read_end, write_end = os.pipe()
        # UnixFd holds a copy of its own; ours is closed at once, so the
        # read end sees its end once the caller has closed the one it got.
        handle = dbus.types.UnixFd(write_end)
        os.close(write_end)

        def watch():
            while os.read(read_end, 1):
                pass
            os.close(read_end)
            record(self.path, "released")

        threading.Thread(target=watch, daemon=True).start()
        return handle


def main():
    address, path = sys.argv[1:3]
    refuse = sys.argv[3:] == ["--refuse"]
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.bus.BusConnection(address)
    name = dbus.service.BusName("org.freedesktop.login1", bus)
    manager = Manager(bus, path, refuse)
    print("ready", flush=True)
    GLib.MainLoop().run()
    del name, manager


if __name__ == "__main__":
    main()
