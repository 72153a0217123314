"""What the desktop test scripts share: reporting, waiting on the GLib main
loop that dbus-python uses, a private Xvfb display, a free loopback port,
the agent's pairing route, and WCAG contrast."""

import json
import os
import random
import shutil
import socket
import subprocess
import sys
import time
import urllib.request

from gi.repository import GLib


def say(text):
    print(text, flush=True)


def fail(text):
    raise AssertionError(text)


def pump(until, seconds, what):
    """Runs the bus's main loop until `until()` holds; fails after `seconds`."""
    context = GLib.MainContext.default()
    deadline = time.monotonic() + seconds
    while True:
        while context.pending():
            context.iteration(False)
        value = until()
        if value:
            return value
        if time.monotonic() > deadline:
            fail("timed out waiting for " + what)
        context.iteration(False)
        time.sleep(0.02)


def start_xvfb(width, height):
    """A display of its own (Xvfb picks a free number); answers the process and ":N"."""
    read, write = os.pipe()
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write), "-screen", "0", "%dx%dx24" % (width, height),
                             "-nolisten", "tcp"], pass_fds=(write,), stderr=subprocess.DEVNULL)
    os.close(write)
    number = b""
    while not number.endswith(b"\n"):
        chunk = os.read(read, 16)
        if not chunk:
            fail("Xvfb did not start")
        number += chunk
    os.close(read)
    return xvfb, ":" + number.decode().strip()


def free_port():
    """A loopback port nobody uses now, below the ephemeral range: ports from
    that range are also the local ports of client connections, which other
    tests running at the same time open by the thousand."""
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            first_ephemeral = int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        first_ephemeral = 32768
    high = first_ephemeral if first_ephemeral > 11000 else 32768
    for _ in range(1000):
        port = random.randrange(10000, high)
        with socket.socket() as s:
            try:
                s.bind(("127.0.0.1", port))
            except OSError:
                continue
            return port
    fail("no free loopback port below %d" % high)


def http(port, path, body, token=None):
    request = urllib.request.Request("http://127.0.0.1:%d%s" % (port, path), data=json.dumps(body).encode(),
                                     headers={"content-type": "application/json"}, method="POST")
    if token:
        request.add_header("authorization", "Bearer " + token)
    with urllib.request.urlopen(request, timeout=10) as response:
        return json.loads(response.read())


def luminance(rgb):
    def channel(v):
        v /= 255
        return v / 12.92 if v <= 0.03928 else ((v + 0.055) / 1.055) ** 2.4

    r, g, b = rgb
    return 0.2126 * channel(r) + 0.7152 * channel(g) + 0.0722 * channel(b)


def contrast(a, b):
    la, lb = luminance(a), luminance(b)
    return (max(la, lb) + 0.05) / (min(la, lb) + 0.05)


def clean_up(home, log, processes):
    """Prints the log kept in `home`, ends `processes` (last started first)
    and removes `home`."""
    path = os.path.join(home, log)
    if os.path.exists(path):
        with open(path) as f:
            sys.stdout.write(f.read()[-8000:])
    for process in reversed([p for p in processes if p is not None]):
        process.terminate()
        try:
            process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()
    shutil.rmtree(home, ignore_errors=True)
