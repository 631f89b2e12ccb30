#!/usr/bin/env python3
"""Figures of the client against a hostile test server (a measurement, not a test).

Runs the built client (`debug` mode, the virtual sound card paced to real
time) against tests/server/zolserver.py on loopback and prints:

  stop_s        seconds from SIGTERM to the client's exit while the server
                trickles a client list (one line a second)
  link_given_up_s  seconds from the start of a trickled list to the client's
                "Server timed out" or "ERROR: PROTO:" line (the activity
                time-out is 8 s)
  reconnect_s   seconds from the start of that list to the next login (the
                manager's reconnect pause follows the drop)
  rss_max_mb    the client's largest resident set during a 20 s flood of
                short public messages, with a message hook that sleeps 1 s
  hooks_max     the most hook processes running at once during that flood
  output_mb     the size of the client's output (its log) after the flood

    python3 tests/server/hostile_figures.py build/rel/app/zolconsole

Only the Python 3 standard library is used; everything runs on loopback and
every process started is ended on every path.
"""

import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(HERE))

CONFIG = """[Auth]
Callsign=N0CALL
OperatorName=Tester
EMailAddress=tester@example.org
City=Town
Country=Nowhere
BandChannel=145.500
Password=secret-pw
CharsetName=UTF-8
[Server]
ServerAddress=127.0.0.1
ServerPort={port}
[Manager]
DynamicPasswordMode=NO
[Audio]
InDevice=ALSA:zolcard
OutDevice=ALSA:zolcard
InSampleRate=8000
OutSampleRate=8000
[Message]
MessageHookScript={hook}
[System]
WriteDir={dir}
LogFile={dir}/zol.log
PidFile={dir}/zol.pid
CharsetName=UTF-8
"""


class Server:
    def __init__(self, work):
        self.out = open(os.path.join(work, "server.out"), "w+")
        self.proc = subprocess.Popen([sys.executable, os.path.join(HERE, "zolserver.py"), "--port", "0"],
                                     stdout=self.out, stderr=subprocess.DEVNULL, start_new_session=True)
        for _ in range(200):
            self.out.seek(0)
            m = re.search(r"port=(\d+) control=(\d+)", self.out.read())
            if m:
                self.port, self.control = int(m.group(1)), int(m.group(2))
                return
            time.sleep(0.05)
        raise RuntimeError("test server did not start")

    def command(self, line):
        with socket.create_connection(("127.0.0.1", self.control), timeout=30) as c:
            c.sendall(line.encode() + b"\n")
            return c.makefile("rb").readline().decode().strip()

    def stop(self):
        try:
            os.killpg(self.proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        self.proc.wait()
        self.out.close()


class Client:
    def __init__(self, binary, work, cfg, env, name):
        self.log = os.path.join(work, name + ".out")
        self.proc = subprocess.Popen([binary, "debug", cfg], stdout=open(self.log, "w"), stderr=subprocess.STDOUT,
                                     env=env, start_new_session=True)

    def text(self):
        with open(self.log, errors="replace") as f:
            return f.read()

    def logins(self):
        return self.text().count("Logged in at phase 3")

    def wait_logins(self, n, seconds):
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            if self.logins() >= n:
                return True
            time.sleep(0.05)
        return False

    def rss_mb(self):
        try:
            with open("/proc/%d/status" % self.proc.pid) as f:
                for line in f:
                    if line.startswith("VmRSS:"):
                        return int(line.split()[1]) / 1024.0
        except OSError:
            pass
        return 0.0

    def stop(self):
        if self.proc.poll() is None:
            try:
                os.killpg(self.proc.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        self.proc.wait()


def trickle_list(server, lines=300, ms=1000):
    chunks = ["%03%00%00" + str(lines) + "%0D%0A"] + ["%3CID%3EN" + str(i) + "%3C/ID%3E%0D%0A" for i in range(lines)]
    return server.command("trickle %d %s" % (ms, " ".join(chunks)))


def hook_processes(marker):
    n = 0
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open("/proc/%s/cmdline" % pid, "rb") as f:
                if marker.encode() in f.read():
                    n += 1
        except OSError:
            pass
    return n


def main():
    if len(sys.argv) != 2:
        raise SystemExit(__doc__)
    binary = os.path.abspath(sys.argv[1])
    work = tempfile.mkdtemp(prefix="zolfigures")
    card = os.path.join(work, "card")
    os.makedirs(card)
    with open(os.path.join(card, "capture.raw"), "wb") as f:
        f.write(b"\0" * 16000 * 30)
    shim = os.path.join(work, "zolpace.so")
    subprocess.check_call(["cc", "-shared", "-fPIC", "-O2", "-o", shim,
                           os.path.join(SOURCE, "tests/audio/alsa/pace.c"), "-ldl", "-lasound"])
    env = dict(os.environ, ZOL_CARD_DIR=card, LD_PRELOAD=shim,
               ALSA_CONFIG_PATH="/usr/share/alsa/alsa.conf:" + os.path.join(SOURCE, "tests/audio/alsa/zolcard.conf"))
    hook = os.path.join(work, "zolfigures-hook.sh")
    with open(hook, "w") as f:
        f.write("#!/bin/sh\nsleep 1\n")
    os.chmod(hook, 0o755)
    figures = {}
    server = client = None
    try:
        server = Server(work)
        cfg = os.path.join(work, "zol.cfg")
        with open(cfg, "w") as f:
            f.write(CONFIG.format(port=server.port, hook=hook, dir=work))

        # Reconnect after a trickled list, then the stop under a trickle.
        client = Client(binary, work, cfg, env, "trickle")
        if not client.wait_logins(1, 30):
            raise RuntimeError("no login:\n" + client.text())
        start = time.monotonic()
        trickle_list(server)
        while time.monotonic() - start < 60 and not re.search(r"ERROR: PROTO:|Server timed out", client.text()):
            time.sleep(0.05)
        figures["link_given_up_s"] = round(time.monotonic() - start, 2)
        if client.wait_logins(2, 60):
            figures["reconnect_s"] = round(time.monotonic() - start, 2)
        trickle_list(server)
        time.sleep(2)
        start = time.monotonic()
        client.proc.send_signal(signal.SIGTERM)
        try:
            client.proc.wait(60)
            figures["stop_s"] = round(time.monotonic() - start, 2)
        except subprocess.TimeoutExpired:
            figures["stop_s"] = "> 60"
        client.stop()

        # A 20 s message flood with the message hook.
        client = Client(binary, work, cfg, env, "flood")
        if not client.wait_logins(1, 30):
            raise RuntimeError("no login:\n" + client.text())
        server.command("flood 0 20 %04" + "3%0D%0AS%0D%0Ahello%0D%0AA%0D%0A")
        rss, hooks = client.rss_mb(), 0
        end = time.monotonic() + 25
        while time.monotonic() < end:
            rss = max(rss, client.rss_mb())
            hooks = max(hooks, hook_processes("zolfigures-hook.sh"))
            time.sleep(0.2)
        figures["rss_max_mb"] = round(rss, 1)
        figures["hooks_max"] = hooks
        figures["output_mb"] = round(os.path.getsize(client.log) / 1e6, 1)
        client.proc.send_signal(signal.SIGTERM)
        client.proc.wait(60)
    finally:
        if client:
            client.stop()
        if server:
            server.stop()
        if os.environ.get("ZOL_FIGURES_KEEP"):
            print("kept", work)
        else:
            shutil.rmtree(work, ignore_errors=True)
    for k, v in figures.items():
        print("%s %s" % (k, v))


if __name__ == "__main__":
    main()
