#!/usr/bin/env python3
"""Serves a folder over HTTP (or HTTPS with --cert and --key) on a loopback port the
system picks, for the tests of the update and the usage report. Prints the port on its
first line; appends "<status> <path>" for every request to the log file."""
import argparse
import functools
import http.server
import ssl
import sys

parser = argparse.ArgumentParser()
parser.add_argument("--root", required=True)
parser.add_argument("--log", required=True)
parser.add_argument("--cert")
parser.add_argument("--key")
args = parser.parse_args()


class Handler(http.server.SimpleHTTPRequestHandler):
    def log_request(self, code="-", size="-"):
        with open(args.log, "a") as log:
            log.write("%s %s\n" % (getattr(code, "value", code), self.path))

    def log_message(self, format, *values):
        pass


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), functools.partial(Handler, directory=args.root))
if args.cert:
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
print(server.server_address[1], flush=True)
sys.stdout.close()
server.serve_forever()
