#!/bin/sh
# Runs a command in a network of its own that has only the loopback
# interface, where this machine allows one (as root): whatever the program
# under test would ask outside (the page's update check at start, say) goes
# nowhere, and its own servers on 127.0.0.1 still answer it. Elsewhere the
# command runs as it is.
#   loopback_only.sh command [argument ...]
if [ "$(id -u)" = 0 ] && unshare -n true 2>/dev/null; then
  exec unshare -n sh -c 'ip link set lo up && exec "$@"' sh "$@"
fi
exec "$@"
