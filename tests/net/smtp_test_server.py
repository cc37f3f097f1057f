"""A loopback SMTP server for the mail tests, on Debian's aiosmtpd.

Usage: smtp_test_server.py --mode plain|starttls|implicit --outdir DIR
                           [--cert FILE --key FILE] [--user NAME --password TEXT]

Listens on 127.0.0.1 on a port the system picks and prints that port on the first line
of standard output. Every mail it accepts is written before the server answers 250:
DIR/<n>.eml holds the message bytes as received (line ends kept, transparency dots
removed), DIR/<n>.json the envelope (sender, recipients, the login that was used, and
whether the connection was encrypted). With --user the server asks for a login (AUTH
LOGIN or PLAIN) and takes only that name and password. Runs until it is terminated.
"""

import argparse
import asyncio
import json
import os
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


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--mode", choices=["plain", "starttls", "implicit"], required=True)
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
