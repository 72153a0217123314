#!/usr/bin/python3
"""The agent on a Wayland desktop with no tray: weston.

Runs weston with its headless backend (a real compositor with no tray on
it) in a runtime folder of its own, a private session bus, and the agent in
tray mode on Qt's Wayland platform with the protocol traced
(WAYLAND_DEBUG=1). Checks that the main window opens by itself after a few
seconds as an xdg toplevel titled "Kestrimon" with the application's id,
and that it is drawn (a buffer attached and committed after the
compositor's configure); that a second launch, as the application menu
makes, answers by showing the running agent's window and exits 0; and that
SIGTERM ends the agent with status 0 and removes its admin socket.

usage: wayland_session.py <kestrimon-agent>
Prints what it checks; exits 0 when everything held.
"""

import os
import re
import signal
import subprocess
import sys
import tempfile
import time

from desktop_lib import clean_up, fail, free_port, say

APP_ID = "com.trellowen.kestrimon.agent"


def wait_for(what, seconds, check):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        found = check()
        if found:
            return found
        time.sleep(0.1)
    fail("no %s after %d s" % (what, seconds))


def main():
    agent_path = sys.argv[1]
    home = tempfile.mkdtemp(prefix="wayland-session-")
    runtime = os.path.join(home, "run")
    os.makedirs(runtime, mode=0o700)
    weston = bus_daemon = agent = None
    try:
        weston_log = open(os.path.join(home, "weston.log"), "w")
        weston = subprocess.Popen(["weston", "--backend=headless-backend.so", "--socket=wayland-kestrimon",
                                   "--idle-time=0"], env=dict(os.environ, XDG_RUNTIME_DIR=runtime),
                                  stdout=weston_log, stderr=subprocess.STDOUT)
        wait_for("weston socket", 20, lambda: os.path.exists(os.path.join(runtime, "wayland-kestrimon")))
        bus_daemon = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"],
                                      stdout=subprocess.PIPE, text=True)
        address = bus_daemon.stdout.readline().strip()
        say("weston (headless) on wayland-kestrimon, session bus %s" % address)

        env = dict(os.environ, WAYLAND_DISPLAY="wayland-kestrimon", QT_QPA_PLATFORM="wayland",
                   XDG_RUNTIME_DIR=runtime, DBUS_SESSION_BUS_ADDRESS=address, HOME=home,
                   XDG_CONFIG_HOME=os.path.join(home, "config"), XDG_DATA_HOME=os.path.join(home, "data"))
        for name in ("DISPLAY", "XDG_CURRENT_DESKTOP", "QT_QPA_PLATFORMTHEME"):
            env.pop(name, None)
        command = [agent_path, "--mock-audio", "--plain", "--port", str(free_port()), "--store",
                   os.path.join(home, "store.json")]
        log_path = os.path.join(home, "agent.log")
        started = time.monotonic()
        agent = subprocess.Popen(command, env=dict(env, WAYLAND_DEBUG="1"), stderr=open(log_path, "w"))

        def log():
            with open(log_path, errors="replace") as f:
                return f.read()

        def drawn_toplevel():
            text = log()
            title = re.search(r"-> (xdg_toplevel@\d+)\.set_title\(\"Kestrimon\"\)", text)
            if not title:
                return None
            toplevel = title.group(1)
            if '-> %s.set_app_id("%s")' % (toplevel, APP_ID) not in text:
                return None
            after = text[text.index("%s.configure(" % toplevel):] if "%s.configure(" % toplevel in text else ""
            if not re.search(r"-> wl_surface@\d+\.attach\(wl_buffer@\d+", after) or ".commit()" not in after:
                return None
            return toplevel

        toplevel = wait_for("drawn toplevel \"Kestrimon\" with app id " + APP_ID, 30, drawn_toplevel)
        say("%s \"Kestrimon\" (%s) configured and drawn %.1f s after start" %
            (toplevel, APP_ID, time.monotonic() - started))
        if "no tray has appeared; showing the main window" not in log():
            fail("the agent did not say why the window opened")

        # A second launch from the application menu: the running agent shows
        # its window, and the launch ends at once with status 0.
        second = subprocess.run(command, env=env, capture_output=True, text=True, timeout=30)
        if second.returncode != 0 or "already running as pid %d" % agent.pid not in second.stderr:
            fail("the second launch ended with %d: %s" % (second.returncode, second.stderr.strip()))
        say("a second launch said: %s" % second.stderr.strip().splitlines()[-1])
        if agent.poll() is not None:
            fail("the first agent ended with the second launch")

        agent.send_signal(signal.SIGTERM)
        status = agent.wait(timeout=20)
        agent = None
        if status != 0:
            fail("SIGTERM ended the agent with status %d" % status)
        leftovers = os.listdir(os.path.join(runtime, "kestrimon")) if os.path.isdir(
            os.path.join(runtime, "kestrimon")) else []
        if leftovers:
            fail("left in the runtime folder: %s" % leftovers)
        say("SIGTERM ended the agent with status 0; no admin socket left")
        return 0
    finally:
        if agent is not None:
            agent.kill()
            agent.wait()
        # The protocol trace is long: only the agent's own lines are kept.
        path = os.path.join(home, "agent.log")
        if os.path.exists(path):
            with open(path, errors="replace") as f:
                own = [line for line in f if not line.startswith("[")]
            with open(path, "w") as f:
                f.writelines(own)
        clean_up(home, "agent.log", [weston, bus_daemon])


if __name__ == "__main__":
    sys.exit(main())
