#!/usr/bin/env python3
"""Keeps most free loopback ports taken: binds and listens on ports the
kernel hands out for port 0, holding up to --keep of them, and swaps one
held port for a new one in a loop, so that a port another process finds
free and lets go is soon taken. A stress check of the tests that pick free
ports, in a network namespace of their own, never on a shared loopback:

    unshare -n sh -c 'ip link set lo up
      echo "40000 40999" > /proc/sys/net/ipv4/ip_local_port_range
      python3 tests/server/portgrabber.py --keep 900 --rate 1000 &
      sleep 1; build/asan/tests/app_mt_tests --gtest_filter="BlockedLog.*" --gtest_repeat=5'
"""
import argparse, errno, random, socket, sys, time

ap = argparse.ArgumentParser()
ap.add_argument("--keep", type=int, default=900)
ap.add_argument("--seconds", type=float, default=600)
ap.add_argument("--rate", type=float, default=0, help="ports swapped per second (0: as fast as it can)")
a = ap.parse_args()
held = []
end = time.monotonic() + a.seconds
grabbed = 0
while time.monotonic() < end:
    if len(held) >= a.keep:
        held.pop(random.randrange(len(held))).close()
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    try:
        s.bind(("127.0.0.1", 0))
        s.listen(1)
        held.append(s)
        grabbed += 1
        if a.rate > 0:
            time.sleep(1 / a.rate)
    except OSError as e:
        s.close()
        if e.errno != errno.EADDRINUSE:
            raise
        for _ in range(min(10, len(held))):
            held.pop(random.randrange(len(held))).close()
        time.sleep(0.001)
print("grabbed %d ports" % grabbed, file=sys.stderr)
