#!/usr/bin/python3
"""The tray's status item goes when a signal, or Quit, stops the agent.

Runs a private session bus with the StatusNotifier watcher of the tray's own
tests (menubar/tests/sni_host.py), starts the agent in tray mode on the test
display, waits for its item to register, sends the signal (or clicks "Quit
Kestrimon" in the item's menu, as a panel does), and checks that the agent
exits with status 0 within two seconds, that its item's bus name is gone,
which is how a panel learns to drop the icon, and that it stopped in order:
no admin socket is left.

usage: tray_signal.py <kestrimon-agent> <display> <signal name | Quit>
Prints what it checks; exits 0 when everything held.
"""

import os
import signal
import subprocess
import sys
import tempfile
import time

import dbus
from dbus.mainloop.glib import DBusGMainLoop

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "menubar", "tests"))
from sni_host import ITEM, MENU, Watcher, free_port, layout_tree, pump, say  # noqa: E402


def click_quit(bus, service, path):
    """Clicks "Quit Kestrimon" in the item's menu without waiting for an
    answer, as panels do."""
    props = dbus.Interface(bus.get_object(service, path), dbus.PROPERTIES_IFACE)
    menu = dbus.Interface(bus.get_object(service, props.Get(ITEM, "Menu")), MENU)
    _, root = menu.GetLayout(0, -1, dbus.Array([], signature="s"))
    for node in layout_tree(root)["children"]:
        if node["label"] == "Quit Kestrimon":
            menu.Event(node["id"], "clicked", dbus.Int32(0, variant_level=1), dbus.UInt32(int(time.time())),
                       ignore_reply=True)
            return
    raise AssertionError("no Quit Kestrimon in the menu")


def main():
    agent_path, display, signal_name = sys.argv[1:4]
    number = None if signal_name == "Quit" else getattr(signal, signal_name)
    home = tempfile.mkdtemp(prefix="tray-signal-")
    bus_daemon = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"],
                                  stdout=subprocess.PIPE, text=True)
    agent = None
    try:
        address = bus_daemon.stdout.readline().strip()
        DBusGMainLoop(set_as_default=True)
        bus = dbus.bus.BusConnection(address)
        watcher = Watcher(bus)
        runtime = os.path.join(home, "run")
        os.makedirs(runtime, mode=0o700)
        env = dict(os.environ, DBUS_SESSION_BUS_ADDRESS=address, DISPLAY=display, QT_QPA_PLATFORM="xcb",
                   HOME=home, XDG_RUNTIME_DIR=runtime, XDG_CONFIG_HOME=os.path.join(home, "config"))
        agent = subprocess.Popen([agent_path, "--mock-audio", "--plain", "--port", str(free_port()),
                                  "--store", os.path.join(home, "store.json")],
                                 env=env, stderr=subprocess.DEVNULL)
        pump(lambda: watcher.items, 30, "the agent's StatusNotifierItem to register")
        service, path = watcher.items[-1]
        say("item registered by %s" % service)

        sent = time.monotonic()
        if number is None:
            click_quit(bus, service, path)
        else:
            agent.send_signal(number)
        status = agent.wait(10)
        took = time.monotonic() - sent
        say("%s ended the agent with status %d in %.0f ms" % (signal_name, status, took * 1000))
        if status != 0 or took > 2:
            raise AssertionError("expected status 0 within 2 s")
        pump(lambda: not bus.name_has_owner(service), 5, "the item's bus name to go")
        say("the item's bus name %s is gone" % service)
        leftovers = os.listdir(os.path.join(runtime, "kestrimon")) if os.path.isdir(os.path.join(runtime, "kestrimon")) else []
        if leftovers:
            raise AssertionError("left in the runtime folder: %s" % leftovers)
        say("no admin socket left")
    finally:
        if agent is not None and agent.poll() is None:
            agent.kill()
            agent.wait()
        bus_daemon.kill()
        bus_daemon.wait()


if __name__ == "__main__":
    main()
