#!/usr/bin/python3
"""The tray as a StatusNotifier panel sees it.

Runs a private session bus with a small StatusNotifier watcher and host of
its own (org.kde.StatusNotifierWatcher, as KDE Plasma, GNOME's AppIndicator
extension and xfce4-panel provide), starts the agent in tray mode on the test
display, and drives it the way a panel does: reads the item and its
com.canonical.dbusmenu layout, follows LayoutUpdated, clicks items with
Event(..., "clicked", ...). It also plays the XDG desktop portal, turning
the desktop dark and light again, which the icon follows. Along the way it
pairs a phone over HTTP (the code
read from the pair window with zbarimg), mutes through the API, turns Launch
at Login on from the rebuilt menu and quits from it; then starts the agent
from the autostart entry's Exec line, as the next login would, and checks
that it is the same agent, with its icon on a dark (GNOME) panel.

usage: sni_host.py <kestrimon-agent> <display> <artifacts folder>
Prints what it checks; exits 0 when everything held.
"""

import os
import re
import signal
import struct
import subprocess
import sys
import tempfile
import time
import zlib

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop

from desktop_lib import clean_up, contrast, fail, free_port, http, pump, say

WATCHER = "org.kde.StatusNotifierWatcher"
ITEM = "org.kde.StatusNotifierItem"
MENU = "com.canonical.dbusmenu"








INTROSPECTION = """<!DOCTYPE node PUBLIC "-//freedesktop//DTD D-BUS Object Introspection 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/introspect.dtd">
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
  <interface name="org.freedesktop.DBus.Properties">
    <method name="Get"><arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="v" direction="out"/></method>
    <method name="GetAll"><arg type="s" direction="in"/><arg type="a{sv}" direction="out"/></method>
  </interface>
  <interface name="org.freedesktop.DBus.Introspectable">
    <method name="Introspect"><arg type="s" direction="out"/></method>
  </interface>
</node>
"""


PORTAL = "org.freedesktop.portal.Settings"
APPEARANCE = "org.freedesktop.appearance"


class Portal(dbus.service.Object):
    """The XDG desktop portal's appearance setting, as desktops publish it:
    color-scheme 1 is dark, 2 light."""

    def __init__(self, bus):
        self.scheme = 2
        self.name = dbus.service.BusName("org.freedesktop.portal.Desktop", bus)
        super().__init__(bus, "/org/freedesktop/portal/desktop")

    @dbus.service.method(PORTAL, in_signature="ss", out_signature="v")
    def ReadOne(self, group, key):
        if (group, key) != (APPEARANCE, "color-scheme"):
            raise dbus.exceptions.DBusException("no such setting", name="org.freedesktop.portal.Error.NotFound")
        return dbus.UInt32(self.scheme)

    @dbus.service.signal(PORTAL, signature="ssv")
    def SettingChanged(self, group, key, value):
        pass

    def change(self, scheme):
        self.scheme = scheme
        self.SettingChanged(APPEARANCE, "color-scheme", dbus.UInt32(scheme, variant_level=1))


class Watcher(dbus.service.Object):
    """The watcher and host in one: items register here."""

    def __init__(self, bus):
        self.items = []
        self.name = dbus.service.BusName(WATCHER, bus)
        dbus.service.Object.__init__(self, bus, "/StatusNotifierWatcher")

    @dbus.service.method(WATCHER, in_signature="s", out_signature="", sender_keyword="sender")
    def RegisterStatusNotifierItem(self, service, sender=None):
        item = (sender, service) if service.startswith("/") else (service, "/StatusNotifierItem")
        self.items.append(item)
        self.StatusNotifierItemRegistered(item[0] + item[1])

    @dbus.service.method(WATCHER, in_signature="s", out_signature="")
    def RegisterStatusNotifierHost(self, service):
        pass

    @dbus.service.signal(WATCHER, signature="s")
    def StatusNotifierItemRegistered(self, service):
        pass

    @dbus.service.signal(WATCHER, signature="s")
    def StatusNotifierItemUnregistered(self, service):
        pass

    @dbus.service.signal(WATCHER, signature="")
    def StatusNotifierHostRegistered(self):
        pass

    def properties(self):
        return {
            "RegisteredStatusNotifierItems": dbus.Array([a + b for a, b in self.items], signature="s"),
            "IsStatusNotifierHostRegistered": dbus.Boolean(True),
            "ProtocolVersion": dbus.Int32(0),
        }

    # Qt reads the watcher through an interface built from introspection,
    # so the properties have to be described there too.
    @dbus.service.method(dbus.INTROSPECTABLE_IFACE, in_signature="", out_signature="s")
    def Introspect(self):
        return INTROSPECTION

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="ss", out_signature="v")
    def Get(self, interface, name):
        return self.properties()[name]

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        return self.properties()


def layout_tree(node):
    """(id, label, enabled, toggle-state, children) from a GetLayout node."""
    ident, props, children = node
    label = str(props.get("label", ""))
    # Underscores mark mnemonics in dbusmenu labels; a doubled one is literal.
    label = re.sub(r"_(_?)", lambda m: m.group(1), label)
    kind = str(props.get("type", "standard"))
    return {
        "id": int(ident),
        "label": "---" if kind == "separator" else label,
        "enabled": bool(props.get("enabled", True)),
        "visible": bool(props.get("visible", True)),
        "toggle": int(props.get("toggle-state", -1)),
        "shortcut": [list(map(str, keys)) for keys in props.get("shortcut", [])],
        "children": [layout_tree(child) for child in children],
    }


def png_bytes(width, height, rgba):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    rows = b"".join(b"\0" + rgba[y * width * 4:(y + 1) * width * 4] for y in range(height))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))






def check_icon_on_panel(pixmaps, panel, artifacts, tag):
    """Puts each exported size on a panel of colour `panel`, keeps the
    picture and checks that the mark's solid pixels stand out from it."""
    sizes = {int(w): (int(w), int(h), bytes(data)) for w, h, data in pixmaps}
    for edge in (16, 22, 24, 32):
        if edge not in sizes:
            fail("the item offers no %d px icon (it offers %s)" % (edge, sorted(sizes)))
    for edge in (22, 32):
        width, height, argb = sizes[edge]
        rgba = bytearray()
        worst, solid = 100.0, 0
        for i in range(width * height):
            a, r, g, b = argb[i * 4:i * 4 + 4]  # ARGB32, network byte order
            mixed = tuple(round((c * a + p * (255 - a)) / 255) for c, p in zip((r, g, b), panel))
            rgba += bytes(mixed) + b"\xff"
            if a >= 230:
                solid += 1
                worst = min(worst, contrast(mixed, panel))
        name = os.path.join(artifacts, "sni-%s-%d.png" % (tag, edge))
        with open(name, "wb") as out:
            out.write(png_bytes(width, height, bytes(rgba)))
        if solid < edge * 2:
            fail("%d px icon: only %d solid pixels" % (edge, solid))
        if worst < 4.5:
            fail("%d px icon: contrast %.2f against the panel" % (edge, worst))
        say("icon %d px on the %s panel: %d solid pixels, contrast at least %.1f (%s)" %
            (edge, tag, solid, worst, name))






def main():
    agent_path, display, artifacts = sys.argv[1:4]
    os.makedirs(artifacts, exist_ok=True)
    home = tempfile.mkdtemp(prefix="sni-host-")
    bus_daemon = None
    agent = None
    try:
        bus_daemon = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"],
                                      stdout=subprocess.PIPE, text=True)
        address = bus_daemon.stdout.readline().strip()
        if not address:
            fail("dbus-daemon gave no address")
        os.environ["DBUS_SESSION_BUS_ADDRESS"] = address
        DBusGMainLoop(set_as_default=True)
        bus = dbus.bus.BusConnection(address)
        watcher = Watcher(bus)
        portal = Portal(bus)
        say("private session bus at %s with our StatusNotifier watcher" % address)

        layout_updates = []
        property_updates = []
        bus.add_signal_receiver(lambda revision, parent: layout_updates.append(int(revision)),
                                signal_name="LayoutUpdated", dbus_interface=MENU)
        bus.add_signal_receiver(lambda updated, removed: property_updates.append(updated),
                                signal_name="ItemsPropertiesUpdated", dbus_interface=MENU)

        port = free_port()
        store = os.path.join(home, "my store", "agent's \"store\".json")
        os.makedirs(os.path.dirname(store))
        env = dict(os.environ, DISPLAY=display, QT_QPA_PLATFORM="xcb", HOME=home,
                   XDG_CONFIG_HOME=os.path.join(home, "config"), XDG_DATA_HOME=os.path.join(home, "data"))
        env.pop("XDG_CURRENT_DESKTOP", None)
        # The icon theme as installed: the source tree's hicolor first.
        data = os.path.realpath(os.path.join(os.path.dirname(__file__), "..", "..", "..", "data"))
        env["XDG_DATA_DIRS"] = data + ":/usr/local/share:/usr/share"
        env.pop("QT_QPA_PLATFORMTHEME", None)
        command = [agent_path, "--mock-audio", "--plain", "--port", str(port), "--store", store]
        log_path = os.path.join(home, "agent.log")
        log = open(log_path, "w")
        state = {}

        def start_agent(command, env):
            agent = subprocess.Popen(command, env=env, stderr=log, text=True)
            say("started " + " ".join(command))
            registered = len(watcher.items)
            pump(lambda: len(watcher.items) > registered, 30, "the agent's StatusNotifierItem to register")
            service, path = watcher.items[-1]
            props = dbus.Interface(bus.get_object(service, path), dbus.PROPERTIES_IFACE)
            menu_path = props.Get(ITEM, "Menu")
            say("item %s%s, menu at %s" % (service, path, menu_path))
            state["menu"] = dbus.Interface(bus.get_object(service, menu_path), MENU)
            return agent, props

        def server_ids():
            with open(log_path) as f:
                return re.findall(r"server id ([0-9a-f]+)", f.read())

        agent, props = start_agent(command, env)

        def layout():
            revision, root = state["menu"].GetLayout(0, -1, dbus.Array([], signature="s"))
            return layout_tree(root)["children"]

        def labels(nodes):
            return [node["label"] for node in nodes if node["visible"]]

        def clicked(node):
            # Panels send clicks without waiting for the answer (Quit may
            # end the agent before it answers).
            state["menu"].Event(node["id"], "clicked", dbus.Int32(0, variant_level=1),
                                dbus.UInt32(int(time.time())), ignore_reply=True)

        def find(nodes, label):
            for node in nodes:
                if node["label"] == label and node["visible"]:
                    return node
            fail("no %r in %s" % (label, labels(nodes)))

        # ---- at start
        start = layout()
        say("layout at start: %s" % labels(start))
        expected = ["", "", "---", "Pair iPhone\u2026", "No paired iPhones", "---", "Launch at Login", "---",
                    "Quit Kestrimon"]
        if len(labels(start)) != len(expected):
            fail("unexpected menu: %s" % labels(start))
        for got, want in zip(labels(start), expected):
            if want and got != want:
                fail("expected %r, got %r" % (want, got))
        status_line, server_line = [n for n in start if n["visible"]][:2]
        if " \u2013 " not in status_line["label"]:
            fail("status line %r" % status_line["label"])
        if server_line["label"] != "Listening on %s (plain HTTP)" % server_line["label"].split()[2]:
            fail("server line %r" % server_line["label"])
        if not server_line["label"].endswith(":%d (plain HTTP)" % port):
            fail("server line %r does not name port %d" % (server_line["label"], port))
        if status_line["enabled"] or server_line["enabled"]:
            fail("the status and server lines should not be choosable")
        check_icon_on_panel(props.Get(ITEM, "IconPixmap"), (0xf2, 0xf2, 0xf2), artifacts, "light")
        # The desktop turns dark (the portal's SettingChanged): the mark
        # follows, and back.
        def legible_on(panel, tag):
            try:
                check_icon_on_panel(props.Get(ITEM, "IconPixmap"), panel, artifacts, tag)
                return True
            except AssertionError:
                return False

        portal.change(1)
        pump(lambda: legible_on((0x2b, 0x2b, 0x2b), "portal-dark"), 20, "the mark to follow the portal to dark")
        portal.change(2)
        pump(lambda: legible_on((0xf2, 0xf2, 0xf2), "portal-light"), 20, "the mark to follow the portal to light")
        # Hosts that recolour symbolic icons get the themed one by name.
        symbolic = "com.trellowen.kestrimon.agent-symbolic"
        if str(props.Get(ITEM, "IconName")) != symbolic:
            fail("IconName is %r, expected %r" % (str(props.Get(ITEM, "IconName")), symbolic))

        # ---- pairing: "Pair iPhone…" opens the window; its QR code gives the code
        clicked(find(start, "Pair iPhone\u2026"))
        shot = os.path.join(artifacts, "sni-pair-window.png")

        def read_link():
            subprocess.run(["import", "-display", display, "-window", "root", shot], check=False,
                           stderr=subprocess.DEVNULL)
            # QR codes only, as a phone's camera reads them.
            decoded = subprocess.run(["zbarimg", "--raw", "-q", "-Sdisable", "-Sqrcode.enable", shot],
                                     capture_output=True, text=True).stdout
            for line in decoded.splitlines():
                if "port=%d&" % port in line:
                    return line.strip()
            return None

        link = pump(read_link, 30, "the pair window's QR code")
        code = re.search(r"[?&]code=([^&]+)", link).group(1)
        say("pair window shows %s" % link)
        revision_before = len(layout_updates)
        paired = http(port, "/api/v1/pair", {"code": code, "deviceName": "Test_Phone_1"})
        token = paired["token"]
        pump(lambda: len(layout_updates) > revision_before, 20, "LayoutUpdated after the pairing")
        # As the panel shows it: dbusmenu reads "_" as a mnemonic marker, so
        # the name's own underscores must come doubled to show at all.
        phone_label = "Test_Phone_1"
        after_pair = pump(lambda: (lambda nodes: nodes if phone_label in labels(nodes) else None)(layout()), 20,
                          "the paired phone in the menu, its underscores written __")
        say("layout after pairing (%d LayoutUpdated signals): %s" % (len(layout_updates), labels(after_pair)))
        find(after_pair, "Paired iPhones")
        # The rows that did not change keep their ids, so that a panel
        # showing the menu meanwhile keeps showing (and clicking) them.
        for label in ("Pair iPhone\u2026", "Launch at Login", "Quit Kestrimon"):
            if find(after_pair, label)["id"] != find(start, label)["id"]:
                fail("%r changed its id from %d to %d when the device list changed" %
                     (label, find(start, label)["id"], find(after_pair, label)["id"]))
        say("Pair iPhone\u2026, Launch at Login and Quit Kestrimon kept their ids")
        phone = find(after_pair, phone_label)
        sub = labels(phone["children"])
        if len(sub) != 3 or not re.fullmatch(r"Paired \d{4}-\d\d-\d\d", sub[0]) or sub[2] != "Revoke\u2026":
            fail("device submenu %s" % sub)

        # ---- mute: the status line follows
        http(port, "/api/v1/command", {"type": "setMuted", "value": True}, token)
        muted = pump(lambda: (lambda nodes: nodes if labels(nodes)[0].endswith("\u2013 muted") else None)(layout()),
                     20, "the muted status line")
        say("status line after mute: %r (%d ItemsPropertiesUpdated signals)" % (labels(muted)[0],
                                                                                 len(property_updates)))
        muted_name = "com.trellowen.kestrimon.agent-muted-symbolic"
        pump(lambda: str(props.Get(ITEM, "IconName")) == muted_name, 20, "IconName " + muted_name)
        say("IconName after mute: " + muted_name)

        # ---- Launch at Login from the rebuilt menu keeps the identity
        clicked(find(muted, "Launch at Login"))
        entry = os.path.join(home, "config", "autostart", "com.trellowen.kestrimon.agent.desktop")
        pump(lambda: os.path.exists(entry), 20, "the autostart entry")
        with open(entry) as f:
            exec_line = [line for line in f.read().splitlines() if line.startswith("Exec=")][0]
        say("autostart " + exec_line)
        pump(lambda: find(layout(), "Launch at Login")["toggle"] == 1, 20, "the Launch at Login check mark")
        # What a session manager runs: the desktop-entry string, then quoting.
        value = exec_line[len("Exec="):].replace("\\\\", "\\")
        argv, i = [], 0
        while i < len(value):
            if value[i] == " ":
                i += 1
                continue
            arg = ""
            if value[i] == '"':
                i += 1
                while value[i] != '"':
                    if value[i] == "\\":
                        i += 1
                    arg += value[i]
                    i += 1
                i += 1
            else:
                while i < len(value) and value[i] != " ":
                    arg += value[i]
                    i += 1
            argv.append(arg.replace("%%", "%"))
        want = [os.path.realpath(agent_path), "--store", store, "--port", str(port), "--plain", "--mock-audio"]
        if argv != want:
            fail("autostart runs %s, expected %s" % (argv, want))

        # ---- Quit from the refreshed layout ends the process with status 0
        def quit_from_menu():
            quit_item = find(layout(), "Quit Kestrimon")
            if quit_item["shortcut"]:
                fail("the tray menu shows %s for Quit, which no key can reach there" % quit_item["shortcut"])
            clicked(quit_item)
            try:
                status = agent.wait(timeout=20)
            except subprocess.TimeoutExpired:
                fail("the agent is still running 20 s after Quit")
            if status != 0:
                fail("the agent ended with status %d" % status)

        quit_from_menu()
        say("Quit Kestrimon ended the agent with status 0")

        # ---- The next login: the agent as the autostart entry starts it is
        # the same agent (same server id, the phone still paired), here under
        # GNOME, whose top bar is dark.
        first_id = server_ids()
        dark_env = dict(env, XDG_CURRENT_DESKTOP="ubuntu:GNOME")
        agent, props = start_agent(argv, dark_env)
        pump(lambda: len(server_ids()) == 2, 20, "the second start's server id")
        if server_ids()[1] != first_id[0]:
            fail("started from the autostart entry the agent is %s, not %s" % (server_ids()[1], first_id[0]))
        relogin = layout()
        find(relogin, phone_label)
        if find(relogin, "Launch at Login")["toggle"] != 1:
            fail("Launch at Login is not checked after the restart")
        say("started from the autostart entry: server id %s again, %s" % (first_id[0], labels(relogin)))
        check_icon_on_panel(props.Get(ITEM, "IconPixmap"), (0x1e, 0x1e, 0x1e), artifacts, "dark")
        quit_from_menu()
        agent = None
        say("the agent started at login quit with status 0 as well")
        return 0
    finally:
        if agent is not None:
            agent.send_signal(signal.SIGTERM)
            try:
                agent.wait(timeout=10)
            except subprocess.TimeoutExpired:
                agent.kill()
        clean_up(home, "agent.log", [bus_daemon])


if __name__ == "__main__":
    sys.exit(main())
