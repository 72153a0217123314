#!/usr/bin/python3
"""The agent on a desktop with no tray, as GNOME without an extension is.

Runs a private X display (Xvfb) with no tray on it, a private session bus
with a notification server of our own (org.freedesktop.Notifications, as
GNOME Shell, xfce4-notifyd and dunst provide it) that records what it is
asked to show, and the agent in tray mode. Checks that the main window
"Kestrimon" opens by itself after a few seconds and photographs it; pairs a
phone through the administration socket (as `kestrimon-ctl pair-code`
does) and revokes it there, and checks that both were told through the
notification server; then ends the agent with SIGTERM.

usage: desktop_session.py <kestrimon-agent> <artifacts folder>
Prints what it checks; exits 0 when everything held.
"""

import glob
import json
import os
import signal
import socket
import subprocess
import sys
import tempfile
import time

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop

from desktop_lib import clean_up, fail, free_port, http, pump, say, start_xvfb

NOTIFICATIONS = "org.freedesktop.Notifications"








class Notifications(dbus.service.Object):
    """Records every notification; answers like a real server."""

    def __init__(self, bus):
        self.shown = []
        self.name = dbus.service.BusName(NOTIFICATIONS, bus)
        super().__init__(bus, "/org/freedesktop/Notifications")

    @dbus.service.method(NOTIFICATIONS, in_signature="susssasa{sv}i", out_signature="u")
    def Notify(self, app, replaces, icon, summary, body, actions, hints, timeout):
        self.shown.append({"app": str(app), "icon": str(icon), "summary": str(summary), "body": str(body),
                           "desktop-entry": str(hints.get("desktop-entry", ""))})
        return dbus.UInt32(len(self.shown))

    def expect(self, summary):
        """Waits for a notification with this summary."""
        pump(lambda: any(n["summary"] == summary for n in self.shown), 20, "the notification %r" % summary)
        say("notified: %r" % [n for n in self.shown if n["summary"] == summary][0])

    @dbus.service.method(NOTIFICATIONS, out_signature="as")
    def GetCapabilities(self):
        return ["body"]

    @dbus.service.method(NOTIFICATIONS, out_signature="ssss")
    def GetServerInformation(self):
        return ("test-notifications", "kestrimon", "1", "1.2")






def admin(runtime, request):
    """One request on the agent's administration socket; answers its socket and first reply."""
    path = glob.glob(os.path.join(runtime, "kestrimon", "*.sock"))[0]
    conn = socket.socket(socket.AF_UNIX)
    conn.settimeout(20)
    conn.connect(path)
    conn.sendall((json.dumps(request) + "\n").encode())
    reader = conn.makefile("r")
    return conn, reader, json.loads(reader.readline())


def main():
    agent_path, artifacts = sys.argv[1:3]
    os.makedirs(artifacts, exist_ok=True)
    home = tempfile.mkdtemp(prefix="desktop-session-")
    bus_daemon = xvfb = agent = None
    try:
        xvfb, display = start_xvfb(1280, 800)
        bus_daemon = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"],
                                      stdout=subprocess.PIPE, text=True)
        address = bus_daemon.stdout.readline().strip()
        os.environ["DBUS_SESSION_BUS_ADDRESS"] = address
        DBusGMainLoop(set_as_default=True)
        bus = dbus.bus.BusConnection(address)
        notifications = Notifications(bus)
        say("display %s with no tray, session bus %s with our notification server" % (display, address))

        runtime = os.path.join(home, "run")
        os.makedirs(runtime, mode=0o700)
        port = free_port()
        env = dict(os.environ, DISPLAY=display, QT_QPA_PLATFORM="xcb", HOME=home, XDG_RUNTIME_DIR=runtime,
                   XDG_CONFIG_HOME=os.path.join(home, "config"), XDG_DATA_HOME=os.path.join(home, "data"))
        for name in ("XDG_CURRENT_DESKTOP", "QT_QPA_PLATFORMTHEME", "WAYLAND_DISPLAY"):
            env.pop(name, None)
        log_path = os.path.join(home, "agent.log")
        log = open(log_path, "w")
        started = time.monotonic()
        agent = subprocess.Popen([agent_path, "--mock-audio", "--plain", "--port", str(port), "--store",
                                  os.path.join(home, "store.json")], env=env, stderr=log)

        def window_shown():
            # The program's top-level "Kestrimon" (not its 1x1 group leader
            # of the same name), mapped.
            tree = subprocess.run(["xwininfo", "-display", display, "-root", "-tree"], capture_output=True,
                                  text=True).stdout
            for line in tree.splitlines():
                if '"Kestrimon": ("kestrimon-agent" "Kestrimon")' in line:
                    window = line.split()[0]
                    state = subprocess.run(["xwininfo", "-display", display, "-id", window], capture_output=True,
                                           text=True).stdout
                    if "IsViewable" in state:
                        return state
            return None

        pump(window_shown, 30, 'the window "Kestrimon"')
        say('the window "Kestrimon" is shown %.1f s after start' % (time.monotonic() - started))
        time.sleep(0.5)
        shot = os.path.join(artifacts, "no-tray-main-window.png")
        subprocess.run(["import", "-display", display, "-window", "root", shot], check=True)
        with open(log_path) as f:
            if "no tray has appeared; showing the main window" not in f.read():
                fail("the agent did not say why the window opened")

        # A pairing from the command line: nobody watched it here.
        conn, reader, offer = admin(runtime, {"request": "pairCode"})
        if offer.get("type") != "pairCode":
            fail("pairCode answered %r" % offer)
        code = offer["link"].split("code=")[1].split("&")[0]
        http(port, "/api/v1/pair", {"code": code, "deviceName": "Jo_Phone_1"})
        paired = json.loads(reader.readline())
        conn.close()
        if paired.get("type") != "paired":
            fail("the offer ended with %r" % paired)
        notifications.expect("Paired with Jo_Phone_1")
        time.sleep(0.5)
        subprocess.run(["import", "-display", display, "-window", "root",
                        os.path.join(artifacts, "no-tray-main-window-paired.png")], check=True)

        conn, reader, revoked = admin(runtime, {"request": "revoke", "id": paired["id"]})
        conn.close()
        if revoked.get("type") != "revoked":
            fail("revoke answered %r" % revoked)
        notifications.expect("\u201cJo_Phone_1\u201d was revoked")
        for note in notifications.shown:
            if note["app"] != "Kestrimon" or note["desktop-entry"] != "com.trellowen.kestrimon.agent":
                fail("notification %r does not name the application" % note)

        agent.send_signal(signal.SIGTERM)
        status = agent.wait(timeout=20)
        agent = None
        say("the agent ended on SIGTERM with status %d" % status)
        return 0
    finally:
        if agent is not None:
            agent.kill()
            agent.wait()
        clean_up(home, "agent.log", [xvfb, bus_daemon])


if __name__ == "__main__":
    sys.exit(main())
