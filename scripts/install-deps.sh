#!/bin/sh
# Installs what the suite needs to build, run and be tested on Debian 12.
# Quick when everything is already there.
set -e
# ccache: a compiler cache that the build uses when it is there (a second
# build of the same sources is then mostly cache hits); lld: the faster linker.
PKGS="cmake ninja-build g++ clang libclang-rt-14-dev lld ccache libgtest-dev libgmock-dev libbenchmark-dev \
  snmpd snmp snmptrapd libsnmp-dev libcrypto++-dev iproute2 util-linux procps curl tmux \
  chromium chromium-driver node-blueimp-md5"
missing=""
for p in $PKGS; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" || missing="$missing $p"
done
if [ -n "$missing" ]; then
  echo "installing:$missing"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends $missing
fi
# Debian starts snmpd and snmptrapd on installation; the suite runs its own
# instances on loopback ports, so the system services are not needed.
