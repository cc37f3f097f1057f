#!/usr/bin/env python3
"""A loopback SSH server with the SFTP subsystem for the tests of the SFTP client: the
Debian OpenSSH server, started once per connection in inetd mode (sshd -i) with a
configuration, host key and login check of its own.

sshd checks passwords through PAM, and its PAM service file is /etc/pam.d/sshd; each
sshd runs in a private mount namespace where that file is replaced by one whose only
check compares the password with the one given here (pam_exec), and where /run/sshd is
a private folder. Nothing outside the namespace changes. The login is the user running
the tests, which must be root for this (sshd authenticates others only as root).

Prints the port it listens on, or "SKIP <reason>" when the arrangement cannot work
here. The host key is read again for every connection, so a test can replace
<dir>/host_key to present another key."""

import argparse
import os
import shutil
import signal
import socket
import subprocess
import sys

CHECK_PASSWORD = """#!/bin/bash
IFS= read -r -d '' given
[ "$given" = "$(cat "$(dirname "$0")/password")" ]
"""

CONNECTION = """set -e
mount --bind "$1/pam_sshd" /etc/pam.d/sshd
mount -t tmpfs -o mode=0755 tmpfs /run
mkdir -p /run/sshd
exec /usr/sbin/sshd -i -e -f "$1/sshd_config" 2>>"$1/sshd.log"
"""


def prepare(folder, password, mode):
    with open(os.path.join(folder, "password"), "w", encoding="utf-8") as f:
        f.write(password)
    check = os.path.join(folder, "check_password.sh")
    with open(check, "w", encoding="utf-8") as f:
        f.write(CHECK_PASSWORD)
    os.chmod(check, 0o755)
    with open(os.path.join(folder, "pam_sshd"), "w", encoding="utf-8") as f:
        f.write("auth required pam_exec.so expose_authtok quiet %s\n" % check)
        # Credentials to establish after the login: none (pam_exec has nothing to say).
        f.write("auth optional pam_permit.so\n")
        f.write("account required pam_permit.so\nsession required pam_permit.so\npassword required pam_deny.so\n")
    with open(os.path.join(folder, "sshd_config"), "w", encoding="utf-8") as f:
        f.write("HostKey %s\n" % os.path.join(folder, "host_key"))
        f.write("PidFile none\nUsePAM yes\nPermitRootLogin yes\nPubkeyAuthentication no\n")
        f.write("PasswordAuthentication %s\n" % ("yes" if mode == "password" else "no"))
        f.write("KbdInteractiveAuthentication %s\n" % ("yes" if mode == "kbdint" else "no"))
        f.write("AuthorizedKeysFile none\nStrictModes no\nUseDNS no\nPrintMotd no\nLogLevel ERROR\n")
        f.write("Subsystem sftp internal-sftp\n")
    key = os.path.join(folder, "host_key")
    if not os.path.exists(key):
        subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", key], check=True)


def usable():
    if os.geteuid() != 0:
        return "the tests do not run as root"
    if not os.path.exists("/usr/sbin/sshd") or not os.path.exists("/etc/pam.d/sshd"):
        return "the OpenSSH server is not installed"
    if shutil.which("unshare") is None:
        return "unshare is not installed"
    if subprocess.run(["unshare", "--mount", "--propagation", "private", "true"]).returncode != 0:
        return "private mount namespaces cannot be made here"
    return None


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--dir", required=True)
    parser.add_argument("--password", required=True)
    parser.add_argument("--mode", choices=["password", "kbdint"], default="password")
    args = parser.parse_args()
    folder = os.path.abspath(args.dir)

    reason = usable()
    if reason is not None:
        print("SKIP " + reason, flush=True)
        return
    prepare(folder, args.password, args.mode)

    children = []

    def stop(signum, frame):
        for child in children:
            if child.poll() is None:
                child.terminate()
        for child in children:
            try:
                child.wait(timeout=5)
            except subprocess.TimeoutExpired:
                child.kill()
        sys.exit(0)

    signal.signal(signal.SIGTERM, stop)
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(8)
    print(listener.getsockname()[1], flush=True)
    while True:
        connection, _ = listener.accept()
        children = [child for child in children if child.poll() is None]
        children.append(subprocess.Popen(
            ["unshare", "--mount", "--propagation", "private", "--", "/bin/bash", "-c", CONNECTION, "bash", folder],
            stdin=connection, stdout=connection, stderr=subprocess.DEVNULL))
        connection.close()


if __name__ == "__main__":
    main()
