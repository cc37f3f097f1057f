#!/usr/bin/env python3
"""A scripted FTP server for the cases a real server does not produce: odd greetings,
multi-line and split replies, refusals, hostile passive replies, DOS listings and data
connections that stall or come from elsewhere.

It prints the port it listens on (127.0.0.1), accepts one control connection and plays
the script, one step per line (texts take Python escapes such as \\r\\n):

  expect            read one command line from the client (recorded in the log)
  send TEXT         send TEXT and CR LF on the control connection
  raw TEXT          send TEXT as it is on the control connection
  pasv [TEMPLATE]   open a data listener on 127.0.0.1 and send the reply TEMPLATE with
                    {p1} and {p2} replaced by the port's two bytes (default: a 227 reply
                    naming 127.0.0.1)
  port              take the data address from the last command (PORT a,b,c,d,p1,p2)
  data TEXT         open the data connection (accept in passive mode, connect in active
                    mode), send TEXT and close it
  data-hold TEXT    the same, but keep the connection open
  data-close        close a held data connection
  data-wait-close   wait until the client closes a held data connection, then close it
  intruder TEXT     connect to the client's active-mode port from 127.0.0.2 and send TEXT
  sleep SECONDS
  close             close the control connection
  wait              record commands until the client closes the control connection

Every command received is appended, one per line, to the command log."""

import argparse
import codecs
import socket
import sys
import time


def unescape(text):
    return codecs.decode(text, "unicode_escape").encode("latin-1")


class Player:
    def __init__(self, control, log):
        self.control = control
        self.log = log
        self.buffer = b""
        self.last_command = ""
        self.listener = None
        self.active_address = None
        self.data = None

    def read_command(self):
        while b"\n" not in self.buffer:
            chunk = self.control.recv(4096)
            if not chunk:
                return None
            self.buffer += chunk
        line, _, self.buffer = self.buffer.partition(b"\n")
        text = line.rstrip(b"\r").decode("latin-1")
        self.log.write(text + "\n")
        self.log.flush()
        self.last_command = text
        return text

    def open_data(self):
        if self.listener is not None:
            self.listener.settimeout(30)
            connection, _ = self.listener.accept()
            self.listener.close()
            self.listener = None
            return connection
        return socket.create_connection(self.active_address, timeout=30)

    def step(self, word, argument):
        if word == "expect":
            return self.read_command() is not None
        if word == "send":
            self.control.sendall(unescape(argument) + b"\r\n")
        elif word == "raw":
            self.control.sendall(unescape(argument))
        elif word == "pasv":
            self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            self.listener.bind(("127.0.0.1", 0))
            self.listener.listen(1)
            port = self.listener.getsockname()[1]
            template = argument or "227 Entering Passive Mode (127,0,0,1,{p1},{p2})"
            reply = template.replace("{p1}", str(port // 256)).replace("{p2}", str(port % 256))
            self.control.sendall(unescape(reply) + b"\r\n")
        elif word == "port":
            numbers = [int(n) for n in self.last_command.split(" ", 1)[1].split(",")]
            self.active_address = (".".join(str(n) for n in numbers[:4]), numbers[4] * 256 + numbers[5])
        elif word in ("data", "data-hold"):
            self.data = self.open_data()
            self.data.sendall(unescape(argument))
            if word == "data":
                self.data.close()
                self.data = None
        elif word == "data-wait-close":
            if self.data is not None:
                self.data.settimeout(60)
                try:
                    while self.data.recv(4096):
                        pass
                except OSError:
                    pass
                self.data.close()
                self.data = None
        elif word == "data-close":
            if self.data is not None:
                self.data.close()
                self.data = None
        elif word == "intruder":
            intruder = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            intruder.bind(("127.0.0.2", 0))
            intruder.settimeout(30)
            intruder.connect(self.active_address)
            try:
                intruder.sendall(unescape(argument))
            except OSError:
                pass
            intruder.close()
        elif word == "sleep":
            time.sleep(float(argument))
        elif word == "close":
            self.control.close()
        elif word == "wait":
            while self.read_command() is not None:
                pass
        else:
            raise ValueError("unknown step " + word)
        return True


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--script", required=True)
    parser.add_argument("--log", required=True)
    args = parser.parse_args()
    with open(args.script, encoding="utf-8") as f:
        steps = [line.rstrip("\n") for line in f if line.strip()]

    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    print(listener.getsockname()[1], flush=True)
    control, _ = listener.accept()
    listener.close()
    with open(args.log, "a", encoding="utf-8") as log:
        player = Player(control, log)
        try:
            for line in steps:
                word, _, argument = line.partition(" ")
                if not player.step(word, argument):
                    break
            # Keep the connection until the client is done with it.
            if control.fileno() >= 0:
                player.step("wait", "")
        except OSError as error:
            print("script server: " + str(error), file=sys.stderr)


if __name__ == "__main__":
    main()
