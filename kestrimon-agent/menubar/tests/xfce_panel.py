#!/usr/bin/python3
"""The status icon on a real xfce4-panel, dark and light.

Runs a private X display (Xvfb), a private session bus with xfconfd, and
xfce4-panel 4.18 with one panel holding the status tray plugin (which hosts
StatusNotifier items), first in the panel's dark mode with the default
light GTK theme, as Debian's stock Xfce desktop is; starts the agent in tray
mode; photographs the panel and measures the mark against the panel's
background. Then turns dark mode off through xfconf, as the panel's
preferences do, and measures again once the agent has followed; then starts
Xfce's settings daemon (xfsettingsd, which publishes the GTK theme as
XSETTINGS) and chooses Xfce's dark theme Greybird-dark, as Appearance does, and
measures once more.

usage: xfce_panel.py <kestrimon-agent> <artifacts folder>
Prints what it checks; exits 0 when everything held.
"""

import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from collections import Counter

import dbus

from desktop_lib import clean_up, contrast, fail, free_port, luminance, say, start_xvfb

PANEL_HEIGHT = 30
WIDTH, HEIGHT = 1024, 600

PANEL_XML = """<?xml version="1.0" encoding="UTF-8"?>
<channel name="xfce4-panel" version="1.0">
  <property name="configver" type="int" value="2"/>
  <property name="panels" type="array">
    <value type="int" value="1"/>
    <property name="dark-mode" type="bool" value="true"/>
    <property name="panel-1" type="empty">
      <property name="position" type="string" value="p=6;x=0;y=0"/>
      <property name="length" type="uint" value="100"/>
      <property name="position-locked" type="bool" value="true"/>
      <property name="size" type="uint" value="%d"/>
      <property name="icon-size" type="uint" value="22"/>
      <property name="plugin-ids" type="array">
        <value type="int" value="1"/>
      </property>
    </property>
  </property>
  <property name="plugins" type="empty">
    <property name="plugin-1" type="string" value="systray"/>
  </property>
</channel>
""" % PANEL_HEIGHT












def panel_strip(display, shot):
    """The panel's rows as RGB tuples, photographed into `shot`."""
    subprocess.run(["import", "-display", display, "-window", "root", shot], check=True)
    raw = subprocess.run(["convert", shot, "-crop", "%dx%d+0+0" % (WIDTH, PANEL_HEIGHT), "-depth", "8", "rgb:-"],
                         check=True, capture_output=True).stdout
    return [tuple(raw[i:i + 3]) for i in range(0, len(raw), 3)]


def measure(pixels):
    """The panel's colour (the commonest) and the best contrast of anything drawn on it."""
    background = Counter(pixels).most_common(1)[0][0]
    drawn = [p for p in pixels if max(abs(a - b) for a, b in zip(p, background)) > 24]
    best = max((contrast(p, background) for p in drawn), default=1.0)
    return background, len(drawn), best


def main():
    agent_path, artifacts = sys.argv[1:3]
    os.makedirs(artifacts, exist_ok=True)
    for tool in ("xfce4-panel", "/usr/lib/x86_64-linux-gnu/xfce4/xfconf/xfconfd"):
        if shutil.which(tool) is None:
            fail("%s is not installed (scripts/packages.txt has xfce4-panel)" % tool)
    home = tempfile.mkdtemp(prefix="xfce-panel-")
    processes = []
    agent = None
    try:
        xvfb, display = start_xvfb(WIDTH, HEIGHT)
        processes.append(xvfb)
        bus_daemon = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"],
                                      stdout=subprocess.PIPE, text=True)
        processes.append(bus_daemon)
        address = bus_daemon.stdout.readline().strip()
        config = os.path.join(home, "config")
        channel = os.path.join(config, "xfce4", "xfconf", "xfce-perchannel-xml")
        os.makedirs(channel)
        with open(os.path.join(channel, "xfce4-panel.xml"), "w") as f:
            f.write(PANEL_XML)
        env = dict(os.environ, DISPLAY=display, DBUS_SESSION_BUS_ADDRESS=address, HOME=home,
                   XDG_CONFIG_HOME=config, XDG_DATA_HOME=os.path.join(home, "data"),
                   XDG_CACHE_HOME=os.path.join(home, "cache"), XDG_CURRENT_DESKTOP="XFCE",
                   XDG_RUNTIME_DIR=home, NO_AT_BRIDGE="1")
        for name in ("QT_QPA_PLATFORMTHEME", "WAYLAND_DISPLAY", "GTK_THEME"):
            env.pop(name, None)
        log = open(os.path.join(home, "session.log"), "w")
        processes.append(subprocess.Popen(["/usr/lib/x86_64-linux-gnu/xfce4/xfconf/xfconfd"], env=env,
                                          stdout=log, stderr=log))
        bus = dbus.bus.BusConnection(address)
        deadline = time.monotonic() + 20
        while not bus.name_has_owner("org.xfce.Xfconf"):
            if time.monotonic() > deadline:
                fail("xfconfd did not come up")
            time.sleep(0.1)
        processes.append(subprocess.Popen(["xfce4-panel", "--disable-wm-check"], env=env, stdout=log, stderr=log))
        deadline = time.monotonic() + 30
        while not bus.name_has_owner("org.kde.StatusNotifierWatcher"):
            if time.monotonic() > deadline:
                fail("xfce4-panel's tray did not register a StatusNotifier watcher")
            time.sleep(0.1)
        say("xfce4-panel on %s hosts StatusNotifier items; dark mode on, default GTK theme" % display)

        agent_env = dict(env, QT_QPA_PLATFORM="xcb")
        agent = subprocess.Popen([agent_path, "--mock-audio", "--plain", "--port", str(free_port()), "--store",
                                  os.path.join(home, "store.json")], env=agent_env, stdout=log, stderr=log)

        def settle(tag, want_dark):
            shot = os.path.join(artifacts, "xfce-panel-%s.png" % tag)
            deadline = time.monotonic() + 30
            while True:
                background, drawn, best = measure(panel_strip(display, shot))
                dark = luminance(background) < 0.18
                if drawn > 20 and dark == want_dark and best >= 4.5:
                    break
                if time.monotonic() > deadline:
                    fail("%s panel %s: %d pixels drawn, best contrast %.2f:1 (need 4.5:1); see %s"
                         % (tag, "#%02x%02x%02x" % background, drawn, best, shot))
                time.sleep(0.5)
            say("%s panel #%02x%02x%02x: the mark stands %.1f:1 from it (%s)" % (tag, *background, best, shot))

        settle("dark", True)
        xfconf = dbus.Interface(bus.get_object("org.xfce.Xfconf", "/org/xfce/Xfconf"), "org.xfce.Xfconf")
        xfconf.SetProperty("xfce4-panel", "/panels/dark-mode", dbus.Boolean(False))
        settle("light", False)
        # With the panel's dark mode off the panel follows the GTK theme:
        # Xfce's settings daemon publishes it (XSETTINGS) from xfconf, and a
        # dark theme chosen in Appearance turns the panel dark.
        processes.append(subprocess.Popen(["xfsettingsd", "--no-daemon", "--replace"], env=env, stdout=log,
                                          stderr=log))
        deadline = time.monotonic() + 20
        while not bus.name_has_owner("org.xfce.SettingsDaemon"):
            if time.monotonic() > deadline:
                fail("xfsettingsd did not come up")
            time.sleep(0.1)
        xfconf.SetProperty("xsettings", "/Net/ThemeName", "Greybird-dark")
        say("xfsettingsd publishes the GTK theme Greybird-dark")
        settle("gtk-dark", True)
        agent.send_signal(signal.SIGTERM)
        agent.wait(timeout=20)
        agent = None
        return 0
    finally:
        if agent is not None:
            agent.kill()
            agent.wait()
        clean_up(home, "session.log", processes)


if __name__ == "__main__":
    sys.exit(main())
