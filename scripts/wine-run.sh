#!/usr/bin/env bash
# Runs a Windows executable under Wine with a project-private prefix and no Wine debug noise.
export WINEDEBUG=${WINEDEBUG:--all}
export WINEPREFIX=${WINEPREFIX:-/var/cache/vexlo-build/wineprefix}
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}
exec wine "$@"
