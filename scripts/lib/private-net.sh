#!/bin/sh
# private-net.sh COMMAND [ARG...]: runs COMMAND in a network namespace of its own with only
# its loopback up, so that tests which talk over 127.0.0.1 never share a port or an address
# with the host. scripts/test.sh runs the unit tiers through it.
set -e
if [ "${VEXLO_PRIVATE_NET:-}" != 1 ]; then
  VEXLO_PRIVATE_NET=1 exec unshare --net "$0" "$@"
fi
ip link set lo up
exec "$@"
