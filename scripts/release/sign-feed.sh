#!/usr/bin/env bash
# Signs an update feed: writes FEED.sig, the Base64 Ed25519 signature of the feed's exact bytes,
# which the program fetches from beside the feed and checks before it reads anything in it.
# Publish both files together; any later change to the feed needs a new signature.
# usage: scripts/release/sign-feed.sh PRIVATE_KEY FEED
set -euo pipefail
key=${1:?usage: $0 PRIVATE_KEY FEED}
feed=${2:?usage: $0 PRIVATE_KEY FEED}
here=$(cd "$(dirname "$0")" && pwd)
signature=$(bash "$here/sign-update.sh" "$key" "$feed")
printf '%s\n' "$signature" >"$feed.sig.partial"
mv "$feed.sig.partial" "$feed.sig"
echo "wrote $feed.sig"
