#!/bin/sh
# SPDX-License-Identifier: MIT
# Keeps one wine server, and the services that a prefix starts with it, up
# for a whole test run, with all their streams on /dev/null:
#   tests/wine_server.sh start|stop PREFIX WINE
# Without it each test's program starts a server of its own, and the server
# and those services hold the test's output pipe until the server has been
# idle for a while: every test of a Windows build took 2.5 s more, whatever
# it did. The prefix must have been booted (tools/wine-prefix).
set -eu
if [ $# -ne 3 ]; then
  echo "usage: $0 start|stop PREFIX WINE" >&2
  exit 2
fi
WINEPREFIX=$2
WINEDEBUG=-all
export WINEPREFIX WINEDEBUG
wine=$3
server=$(dirname "$wine")/wineserver
[ -x "$server" ] || server=wineserver
case $1 in
  start)
    # Persistent until stopped. A server that runs already is kept: it
    # fails to start a second.
    "$server" -p </dev/null >/dev/null 2>&1 || true
    # The first program brings up the services, which keep its streams.
    "$wine" cmd /c exit </dev/null >/dev/null 2>&1
    ;;
  stop)
    "$server" -k </dev/null >/dev/null 2>&1 || true
    ;;
  *)
    echo "$0: start or stop, not $1" >&2
    exit 2
    ;;
esac
