#!/usr/bin/env python3
"""End-to-end test of discovery between HTTP server instances. The test's
own namespace makes a bridge with three veth pairs; each host instance
(httptesthost with ActiveDiscovery, DiscoveryInterval 1, its own system root)
runs in a child network namespace holding one veth end (198.51.100.5, .9,
.20, documentation addresses) with a default route through it, so broadcasts
stay on the bridge. A listener on the bridge records the announcements; a
console stand-in (tests/lib/console_standin.py) announces itself, registers
and takes notifications. A discovery second lasts 20 ms here
(TORVEX_HTTP_DISCOVERY_SECOND_MS), so a pass runs every 1.2 s.
Runs inside private namespaces (tests/netns-run).
  discovery_e2e_test.py <httptesthost>
"""
import os
import re
import socket
import struct
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "lib"))
import console_standin as cs  # noqa: E402
from httpsuite import Suite, in_namespace, sh, wait_for  # noqa: E402

suite = Suite(sys.argv[1], "http-disc-", own_root=False)
check = suite.check
WORK = suite.work
os.environ["TORVEX_HTTP_DISCOVERY_SECOND_MS"] = "20"
BRIDGE = "198.51.100.1"
OUTSIDE = "203.0.113.1"
NETNS = {}   # last octet -> the holder of the host's namespace


def ns(octet):
    return in_namespace(NETNS[octet])


def make_network(octets):
    sh("ip", "link", "add", "br0", "type", "bridge")
    sh("ip", "addr", "add", BRIDGE + "/24", "dev", "br0")
    sh("ip", "addr", "add", OUTSIDE + "/24", "dev", "br0")
    sh("ip", "link", "set", "br0", "up")
    for o in octets:
        holder = suite.namespace()
        NETNS[o] = holder
        sh("ip", "link", "add", "vb%d" % o, "type", "veth", "peer", "name", "vh%d" % o, "netns", str(holder.pid))
        sh("ip", "link", "set", "vb%d" % o, "master", "br0")
        sh("ip", "link", "set", "vb%d" % o, "up")
        sh(*ns(o), "ip", "addr", "add", "198.51.100.%d/24" % o, "dev", "vh%d" % o)
        sh(*ns(o), "ip", "link", "set", "vh%d" % o, "up")
        sh(*ns(o), "ip", "route", "add", "default", "via", BRIDGE)


def start(octet, ini, name=None):
    """An instance in the namespace of .octet with its own system root;
    returns it and its port."""
    name = name or "h%d" % octet
    root = os.path.join(WORK, name)
    ext = os.path.join(root, "opt/ext")
    os.makedirs(ext, exist_ok=True)
    with open(os.path.join(ext, "vqxvezd.ini"), "w") as f:
        f.write("[VEZDConfiguration]\n" + ini)
    with open(os.path.join(ext, "disc.frm"), "w") as f:
        f.write("<html><!.ObjectDiscoveryData><!.ObjectManagementServers></html>\n")
    port = suite.start(name, "-n", name, "-b", "/opt/ext", prefix=ns(octet), env=dict(os.environ, TORVEX_ROOT=root),
                       registered=False)
    return suite.procs[name], port


def page(octet, port=2301):
    out = subprocess.run(ns(octet) + ["curl", "-s", "-m", "10", "http://127.0.0.1:%d/disc.htm" % port],
                         capture_output=True).stdout.decode("latin-1")
    return out


def rows(text, constructor):
    found = []
    for m in re.finditer(r"= new %s\((.*?)\);" % constructor, text, re.S):
        found.append([x.strip().strip('"') for x in m.group(1).split(",\r\n")])
    return found


def word(address):
    return struct.unpack("<i", socket.inet_aton(address))[0]


def hosts(octet):
    """Address word -> (type, state) of the discovery rows of an instance."""
    return {int(r[0]): (int(r[1]), int(r[9])) for r in rows(page(octet), "ObjectDiscoveryData")}


def servers(octet):
    return {r[3]: r[9] for r in rows(page(octet), "ObjectManagementServers") if r[3]}


class Listener:
    """Records (sender, size, kind, datagram) of every datagram on the bridge."""

    def __init__(self):
        self.seen = []
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("0.0.0.0", 2301))
        threading.Thread(target=self.run, daemon=True).start()

    def run(self):
        while True:
            data, (sender, _) = self.sock.recvfrom(512)
            self.seen.append((sender, len(data), data[0] if data else 0, data))

    def sizes(self, sender):
        return [(size, kind) for s, size, kind, _ in self.seen if s == sender]

    def naming(self, sender, server):
        """Full announcements of the sender that name the management server."""
        return [d for s, size, _, d in self.seen if s == sender and size == 212 and d[140:204].rstrip(b"\0") == server]


def udp_sockets(octet, pid):
    out = subprocess.run(ns(octet) + ["ss", "-uanp"], capture_output=True, text=True).stdout
    return [line for line in out.splitlines() if "pid=%d," % pid in line]


def main():
    make_network([5, 9, 20, 30])
    listener = Listener()
    ini = "ActiveDiscovery=enabled\nDiscoveryMaster=enabled\nDiscoveryInterval=1\n"
    start(5, ini + "AutoDisableServer=enabled\nFullDiscovery=enabled\n")
    start(9, ini)
    start(20, ini)
    # Without ActiveDiscovery: nothing sent or received.
    quiet, _ = start(30, "DiscoveryInterval=1\n")
    # Off the well-known port (its namespace's 2301 is held by .9): nothing either.
    off, off_port = start(9, ini, name="h9b")
    check("second instance of .9 off the well-known port", off_port != 2301, off_port)

    # Announcements: full ones first, short ones once everyone answered.
    for o in (5, 9, 20):
        addr = "198.51.100.%d" % o
        got = wait_for(lambda: (12, 1) in listener.sizes(addr) and listener.sizes(addr), 40)
        check(".%d announces 212 bytes first, then 12" % o, got and got[0] == (212, 2), listener.sizes(addr)[:8])

    # Every host lists the three; .5 is the segment's master.
    def settled():
        h = hosts(9)
        roles = {a: (t >> 24) & 0x30 for a, (t, s) in h.items() if s == 1}
        want = {word("198.51.100.5"): 0x30, word("198.51.100.9"): 0x10, word("198.51.100.20"): 0x10}
        return all(roles.get(a) == r for a, r in want.items()) and roles
    roles = wait_for(settled, 40)
    check("discovery data on .9: three hosts, master only at .5", roles, hosts(9))

    check("without ActiveDiscovery nothing is sent", not listener.sizes("198.51.100.30") and
          not udp_sockets(30, quiet.pid), udp_sockets(30, quiet.pid))
    check("off the well-known port nothing is sent or received", not udp_sockets(9, off.pid),
          udp_sockets(9, off.pid))

    # A console named in an announcement, notified by the master.
    console = cs.Console("console", BRIDGE, 8080)
    wait_for(lambda: (console.announce() or True) and servers(9).get("console"), 10)
    check("an announced console is listed pending", servers(9).get("console") == "pending", servers(9))
    posted = wait_for(lambda: console.posts, 40)
    check("the master posts the host table", posted and posted[0][1] == "application/x-www-form-urlencoded" and
          posted[0][2].startswith("0="), console.posts[:1])
    console.silence()
    check("a console that stays silent is disabled",
          wait_for(lambda: servers(5).get("console") == "disabled", 40), servers(5))

    # Registration and its end.
    console2 = cs.Console("console2", BRIDGE, 8081)
    check("registration answered", console2.register("198.51.100.9", "198.51.100.9") == 200)
    check("a registered console is listed pending", servers(9).get("console2") == "pending", servers(9))
    check("unregistration answered", console2.unregister("198.51.100.9", "198.51.100.9") == 200)
    check("an unregistered console is listed as such", servers(9).get("console2") == "unregistered", servers(9))
    console2.silence()

    # A registration at the master goes out at once: a full announcement that
    # names the console, and a notification the answer waits for.
    console3 = cs.Console("console3", BRIDGE, 8082)
    check("registration at the master answered", console3.register("198.51.100.5", "198.51.100.5") == 200)
    check("the console was notified before the registration was answered",
          console3.posts and console3.posts[0][2].startswith("0="), console3.posts[:1])
    check("a full announcement names the registered console",
          wait_for(lambda: listener.naming("198.51.100.5", b"console3"), 5), listener.sizes("198.51.100.5")[-8:])
    console3.silence()

    # Datagrams that must not stop a host.
    for name, data in [("interval 0", cs.datagram(1, 0x40, 0)), ("4 bytes", cs.datagram(1, 0x40, 60)[:4]),
                       ("222 bytes", cs.datagram(2, 0x80, 60, "big") + b"x" * 10)]:
        cs.broadcast(data, BRIDGE)
    time.sleep(2.5)
    check("hosts still run after the odd datagrams", all(suite.procs["h%d" % o].poll() is None for o in (5, 9, 20)))
    entry = hosts(9).get(word(BRIDGE))
    check("a datagram of 222 bytes is not stored", entry is None or entry[0] != (2 | 0x80 << 24), entry)

    # From outside every segment: one record per sender in DISCOVER.DAT.
    far = cs.datagram(2, 0x10, 60, "far", "far") + b"y" * 88
    dat = os.path.join(WORK, "h5/var/spool/torvex/wbem/DISCOVER.DAT")
    cs.broadcast(far, OUTSIDE)
    first = wait_for(lambda: os.path.exists(dat) and os.path.getsize(dat), 10)
    cs.broadcast(far, OUTSIDE)
    time.sleep(0.5)
    check("an outside sender writes one 226-byte record, rewritten by its next datagram",
          first == 226 and os.path.getsize(dat) == 226 and os.stat(dat).st_mode & 0o777 == 0o600, first)
    check("only with FullDiscovery", not os.path.exists(os.path.join(WORK, "h9/var/spool/torvex/wbem/DISCOVER.DAT")))

    # A host that stops is offline after its threshold, then gone.
    suite.stop("h20")
    gone = word("198.51.100.20")
    check(".20 offline after five missed intervals", wait_for(lambda: hosts(9).get(gone, (0, 0))[1] == 3, 30),
          hosts(9).get(gone))
    check(".20 cleared after twice as many", wait_for(lambda: gone not in hosts(9), 30), hosts(9).get(gone))


suite.run(main)
