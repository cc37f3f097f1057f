#!/usr/bin/env python3
"""A loopback DNS server for the reverse-lookup tests, on UDP and TCP of one port.

Answers PTR queries from a hosts file ("address name" per line) and crafts odd answers
for a few fixed addresses (see CRAFTED). Prints the port on standard output once it
listens, and appends the address of every query it receives to the query log. With
--delay, every UDP answer is sent that many seconds after its query came (the queries
are still taken as they come, so many lookups are in flight at once).
"""
import argparse
import select
import socket
import struct
import sys
import threading


def name_bytes(name):
    out = b""
    for label in name.split("."):
        out += bytes([len(label)]) + label.encode("latin-1")
    return out + b"\x00"


def record(owner, rtype, rdata, ttl=60):
    return owner + struct.pack(">HHIH", rtype, 1, ttl, len(rdata)) + rdata


def parse_query(data):
    """The ID, the question section and the dotted address asked about."""
    qid = struct.unpack(">H", data[0:2])[0]
    pos = 12
    labels = []
    while data[pos] != 0:
        n = data[pos]
        labels.append(data[pos + 1:pos + 1 + n].decode("latin-1"))
        pos += 1 + n
    question = data[12:pos + 5]
    address = ".".join(reversed(labels[:4]))
    return qid, question, address


class Responder:
    def __init__(self, hosts, query_log):
        self.hosts = hosts
        self.query_log = query_log
        self.lock = threading.Lock()

    def log(self, address, transport):
        with self.lock, open(self.query_log, "a") as f:
            f.write(f"{transport} {address}\n")

    def answer(self, data, transport):
        """The reply bytes, or None for no reply."""
        qid, question, address = parse_query(data)
        self.log(address, transport)
        header = lambda flags, an: struct.pack(">HHHHHH", qid, flags, 1, an, 0, 0)
        ok = 0x8180
        owner = b"\xc0\x0c"  # the question's name
        crafted = {
            # A CNAME first, then the PTR of its target.
            "10.0.0.5": lambda: header(ok, 2) + question +
                record(owner, 5, name_bytes("5.0/24.0.0.10.in-addr.arpa")) +
                record(struct.pack(">H", 0xC000 | (12 + len(question) + 12)), 12, name_bytes("aliased.example.net")),
            # A PTR name that points at itself.
            "10.0.0.6": lambda: header(ok, 1) + question + record(owner, 12, b"\x03abc" + struct.pack(">H", 0xC000 | (12 + len(question) + 12 + 4))),
            # The right answer under another ID.
            "10.0.0.7": lambda: struct.pack(">H", (qid + 1) & 0xFFFF) + header(ok, 1)[2:] + question +
                record(owner, 12, name_bytes("spoofed.example.org")),
            # No answer at all.
            "10.0.0.8": lambda: None,
            # NXDOMAIN.
            "10.0.0.9": lambda: header(0x8183, 0) + question,
            # No answer records.
            "10.0.0.10": lambda: header(ok, 0) + question,
            # Nine bytes.
            "10.0.0.11": lambda: header(ok, 1)[:9],
            # A control character inside the PTR name.
            "10.0.0.12": lambda: header(ok, 1) + question + record(owner, 12, b"\x03a\x01b\x00"),
            # The answer of another question.
            "10.0.0.13": lambda: header(ok, 1) + question.replace(b"13", b"14") +
                record(owner, 12, name_bytes("wrong.example.org")),
            # One label, then a pointer to the last two labels of an earlier name.
            "10.0.0.14": lambda: header(ok, 2) + question +
                record(owner, 16, b"\x05alpha\x07example\x03com\x00") +
                record(owner, 12, b"\x03www" + struct.pack(">H", 0xC000 | (12 + len(question) + 2 + 10 + 6))),
            # A query, not an answer (QR bit clear).
            "10.0.0.15": lambda: header(0x0100, 1) + question + record(owner, 12, name_bytes("query.example.org")),
        }
        if address in crafted:
            return crafted[address]()
        if address in self.hosts:
            return header(ok, 1) + question + record(owner, 12, name_bytes(self.hosts[address]))
        return header(0x8183, 0) + question


def serve_udp(sock, responder, delay):
    while True:
        data, peer = sock.recvfrom(4096)
        try:
            reply = responder.answer(data, "udp")
        except Exception:
            continue
        if reply is None:
            continue
        if delay > 0:
            timer = threading.Timer(delay, sock.sendto, args=(reply, peer))
            timer.daemon = True
            timer.start()
        else:
            sock.sendto(reply, peer)


def serve_tcp_connection(conn, responder):
    with conn:
        data = b""
        while len(data) < 2 or len(data) < 2 + struct.unpack(">H", data[:2])[0]:
            more = conn.recv(4096)
            if not more:
                return
            data += more
        reply = responder.answer(data[2:], "tcp")
        if reply is None:
            select.select([conn], [], [], 30)
            return
        framed = struct.pack(">H", len(reply)) + reply
        # In two pieces, as a TCP answer may arrive.
        conn.sendall(framed[:5])
        conn.sendall(framed[5:])


def serve_tcp(sock, responder):
    while True:
        conn, _ = sock.accept()
        threading.Thread(target=serve_tcp_connection, args=(conn, responder), daemon=True).start()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--hosts", required=True)
    parser.add_argument("--query-log", required=True)
    parser.add_argument("--delay", type=float, default=0.0)
    args = parser.parse_args()
    hosts = {}
    with open(args.hosts) as f:
        for line in f:
            parts = line.split()
            if len(parts) == 2:
                hosts[parts[0]] = parts[1]
    responder = Responder(hosts, args.query_log)
    for _ in range(50):
        udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        udp.bind(("127.0.0.1", 0))
        port = udp.getsockname()[1]
        tcp = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        tcp.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            tcp.bind(("127.0.0.1", port))
        except OSError:
            udp.close()
            tcp.close()
            continue
        tcp.listen(64)
        break
    else:
        sys.exit("no port free for UDP and TCP at once")
    threading.Thread(target=serve_tcp, args=(tcp, responder), daemon=True).start()
    print(port, flush=True)
    serve_udp(udp, responder, args.delay)


if __name__ == "__main__":
    main()
