"""A loopback SMTP server for the mail tests, on Debian's aiosmtpd.

Usage: smtp_test_server.py --mode plain|starttls|implicit|inject --outdir DIR
                           [--cert FILE --key FILE] [--user NAME --password TEXT]

Listens on 127.0.0.1 on a port the system picks and prints that port on the first line
of standard output. Every mail it accepts is written before the server answers 250:
DIR/<n>.eml holds the message bytes as received (line ends kept, transparency dots
removed), DIR/<n>.json the envelope (sender, recipients, the login that was used, and
whether the connection was encrypted). With --user the server asks for a login (AUTH
LOGIN or PLAIN) and takes only that name and password. Runs until it is terminated.

With --mode inject the server plays the STARTTLS injection: it agrees to STARTTLS and, in
the same segment, answers the commands that follow as a man in the middle could (250,
250, 250, 354, 250), then inside TLS refuses the recipient and the data. A client that
takes those plain replies for the server's believes its mail went out.
"""

import argparse
import asyncio
import json
import os
import socket
import ssl
import sys

from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword


class Recorder:
    def __init__(self, outdir):
        self.outdir = outdir
        self.count = 0

    async def handle_DATA(self, server, session, envelope):
        self.count += 1
        base = os.path.join(self.outdir, str(self.count))
        with open(base + ".eml.part", "wb") as f:
            f.write(envelope.original_content)
        login = session.login_data.decode("utf-8", "replace") if isinstance(session.login_data, bytes) else None
        with open(base + ".json.part", "w") as f:
            json.dump({"mail_from": envelope.mail_from, "rcpt_tos": envelope.rcpt_tos,
                       "login": login, "encrypted": session.ssl is not None}, f)
        os.rename(base + ".eml.part", base + ".eml")
        os.rename(base + ".json.part", base + ".json")
        return "250 Message accepted for delivery"


INJECTED = (b"220 go ahead\r\n250 hello\r\n250 sender ok\r\n250 recipient ok\r\n"
            b"354 go ahead\r\n250 queued\r\n")
INSIDE_TLS = {b"EHLO": b"250 hello\r\n", b"MAIL": b"250 sender ok\r\n", b"RCPT": b"550 recipient refused\r\n",
              b"DATA": b"554 no data taken\r\n", b"QUIT": b"221 bye\r\n"}


def read_line(connection):
    """One line, byte by byte, so that nothing after it (the TLS handshake) is taken."""
    line = b""
    while not line.endswith(b"\n"):
        c = connection.recv(1)
        if not c:
            return None
        line += c
    return line


def serve_injection(listener, context):
    while True:
        connection, _ = listener.accept()
        with connection:
            try:
                connection.sendall(b"220 injection test ESMTP\r\n")
                while True:
                    line = read_line(connection)
                    if line is None:
                        break
                    if line.upper().startswith(b"STARTTLS"):
                        connection.sendall(INJECTED)
                        tls = context.wrap_socket(connection, server_side=True)
                        while True:
                            line = read_line(tls)
                            if line is None:
                                break
                            tls.sendall(INSIDE_TLS.get(line[:4].upper(), b"500 what\r\n"))
                        break
                    connection.sendall(b"250-injection test\r\n250 STARTTLS\r\n")
            except (OSError, ssl.SSLError):
                pass


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--mode", choices=["plain", "starttls", "implicit", "inject"], required=True)
    parser.add_argument("--outdir", required=True)
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--user")
    parser.add_argument("--password")
    args = parser.parse_args()

    context = None
    if args.mode != "plain":
        context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        context.load_cert_chain(args.cert, args.key)

    def authenticator(server, session, envelope, mechanism, auth_data):
        if (isinstance(auth_data, LoginPassword) and auth_data.login == args.user.encode()
                and auth_data.password == args.password.encode()):
            return AuthResult(success=True, auth_data=auth_data)
        return AuthResult(success=False, handled=False)

    if args.mode == "inject":
        listener = socket.create_server(("127.0.0.1", 0))
        print(listener.getsockname()[1], flush=True)
        serve_injection(listener, context)
        return 0

    recorder = Recorder(args.outdir)

    def factory():
        return SMTP(recorder, hostname="localhost",
                    tls_context=context if args.mode == "starttls" else None,
                    require_starttls=args.mode == "starttls",
                    authenticator=authenticator if args.user else None,
                    auth_required=bool(args.user),
                    # Implicit TLS is encrypted from the start; aiosmtpd only knows STARTTLS.
                    auth_require_tls=args.mode != "implicit")

    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)
    server = loop.run_until_complete(
        loop.create_server(factory, host="127.0.0.1", port=0,
                           ssl=context if args.mode == "implicit" else None))
    print(server.sockets[0].getsockname()[1], flush=True)
    loop.run_forever()


if __name__ == "__main__":
    sys.exit(main())
