#!/usr/bin/env bash
# Makes the Ed25519 key pair that updates are signed with.
# usage: scripts/release/make-update-key.sh DIR
#   DIR/update-key.pem      the private key: keep it offline, readable by its owner only
#   DIR/update-key.pub.pem  the public key: build the program with
#                           -DVEXLO_UPDATE_PUBLIC_KEY=DIR/update-key.pub.pem
set -euo pipefail
dir=${1:?usage: $0 DIR}
mkdir -p "$dir"
[ -e "$dir/update-key.pem" ] && { echo "$dir/update-key.pem exists; not overwriting it" >&2; exit 1; }
(umask 077 && openssl genpkey -algorithm ed25519 -out "$dir/update-key.pem")
openssl pkey -in "$dir/update-key.pem" -pubout -out "$dir/update-key.pub.pem"
echo "wrote $dir/update-key.pem (private) and $dir/update-key.pub.pem (public)"
