"""A stand-in for a management console, for tests of the HTTP server's
discovery: it announces itself by UDP broadcast (a full announcement that
names it, never willing to be a segment master), registers with an instance
through /Proxy/RegisterVEZA or leaves through /Proxy/UnRegisterVEZA, and
answers notification POSTs with 200 (or, once silenced, refuses them),
keeping what it received."""
import http.server
import socket
import socketserver
import struct
import threading
import urllib.request

DISCOVERY_PORT = 2301


def datagram(kind, role, interval, dev_id="", dev_name="", server="", server_address="0.0.0.0", server_port=0,
             group=0, start_time=1):
    """The 212-byte announcement (little-endian words, the server's address in
    network order); callers cut it for shorter datagrams."""
    def text(s):
        return s.encode()[:63].ljust(64, b"\0")
    return (struct.pack("<III", kind | group << 8 | role << 24, start_time, interval & 0xFFFFFFFF) +
            text(dev_id) + text(dev_name) + text(server) + socket.inet_aton(server_address) +
            struct.pack("<H", server_port) + b"\0\0")


def broadcast(data, source_address):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
    s.bind((source_address, 0))
    s.sendto(data, ("255.255.255.255", DISCOVERY_PORT))
    s.close()


class Console:
    def __init__(self, name, address, port):
        self.name, self.address, self.port = name, address, port
        self.posts = []
        console = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                length = int(self.headers.get("Content-Length", "0"))
                console.posts.append((self.path, self.headers.get("Content-Type", ""),
                                      self.rfile.read(length).decode("latin-1")))
                self.send_response(200)
                self.send_header("Content-Length", "0")
                self.end_headers()

            def log_message(self, *args):
                pass

        socketserver.TCPServer.allow_reuse_address = True
        self.server = socketserver.TCPServer((address, port), Handler)
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def announce(self):
        broadcast(datagram(2, 0x40, 60, self.name, self.name, self.name, self.address, self.port), self.address)

    def silence(self):
        """Stops answering: the port is closed, notifications are refused."""
        self.server.shutdown()
        self.server.server_close()

    def _call(self, instance, verb, segment_address):
        url = "http://%s:2301/Proxy/%s?IPAddress=%s&Port=%d&HostName=%s" % (
            instance, verb, segment_address, self.port, self.name)
        with urllib.request.urlopen(url, timeout=10) as r:
            return r.status

    def register(self, instance, segment_address):
        return self._call(instance, "RegisterVEZA", segment_address)

    def unregister(self, instance, segment_address):
        return self._call(instance, "UnRegisterVEZA", segment_address)
