#!/usr/bin/env bash
# Installs, from Debian packages, the build tools and every library the system links
# against. Safe to run twice; quick when everything is already present.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git
  clang-14 libclang-rt-14-dev
  # The test trees link with LLVM's linker, quicker than the default one.
  lld
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  zlib1g-dev libbz2-dev libminizip-dev
  libboost-regex-dev
  libgd-dev libpng-dev libfreetype-dev libfontconfig-dev
  libgeoip-dev
  # The location-field tests read the country database of this package.
  geoip-database
  libssh-dev
  libldap-dev
  # The LDAP built-ins' tests: a private OpenLDAP server and its loading tools.
  slapd ldap-utils
  libmariadb-dev
  libssl-dev
  # MD5 from its static archive.
  nettle-dev
  unixodbc-dev
  # The SSQL engine's differential tests and benchmark compare with SQLite.
  sqlite3 libsqlite3-dev
  # The SQL back-end tests: a private MariaDB server, unixODBC and the MariaDB ODBC driver.
  mariadb-server mariadb-client unixodbc odbc-mariadb
  # The network tests: a test CA made with openssl, a loopback SMTP server (aiosmtpd).
  openssl python3 python3-aiosmtpd
  # The remote log sources' tests: a loopback FTP server (pyftpdlib), a private OpenSSH
  # server run per connection in a mount namespace of its own (unshare), and host keys
  # made with ssh-keygen.
  python3-pyftpdlib openssh-server openssh-client util-linux
  # The service tests check the systemd unit the service writes with systemd-analyze.
  systemd
  # The web server tests: curl as an HTTPS client.
  curl
  # The TrueType text of the image built-ins is tested with a DejaVu font.
  fonts-dejavu-core
  # PDF reports are printed by headless Chromium; their tests read the text back with
  # pdftotext.
  chromium poppler-utils
  # The browser test of the web interface drives headless Chromium through Selenium.
  python3-selenium chromium-driver
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
