#!/usr/bin/env bash
# Prints the Base64 Ed25519 signature of an installer, as the feed's sparkle:edSignature holds it.
# usage: scripts/release/sign-update.sh PRIVATE_KEY INSTALLER
set -euo pipefail
key=${1:?usage: $0 PRIVATE_KEY INSTALLER}
installer=${2:?usage: $0 PRIVATE_KEY INSTALLER}
# Ed25519 signs the file itself (-rawin), not a digest of it.
openssl pkeyutl -sign -rawin -inkey "$key" -in "$installer" | base64 -w0
echo
