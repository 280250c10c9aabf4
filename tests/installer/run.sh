#!/usr/bin/env bash
# The Windows installer under Wine, in a throw-away copy of the build's Wine prefix, without a
# network (a namespace of its own) and inside one Xvfb display:
#   1. an installer of an older version, into a folder given on its command line and over a
#      copy of the program that hangs on WM_CLOSE (it is ended), installs files, shortcuts and
#      registry entries and finds no TAP adapter;
#   2. the installed program starts and shows its tray window;
#   3. the current installer, run while that copy runs, closes it, replaces the files in the
#      installed folder, records the new version and finds the TAP adapter that the test
#      registered; the older installer, started as an update (/UPDATE), then refuses to go back;
#   4. the uninstaller, run while the program runs, closes it and leaves only the user's data;
#   5. a fresh installation goes to the 64-bit Program Files, and the uninstaller with
#      /REMOVEDATA removes the user's data too.
# Every step is bounded in time; processes are stopped by the PID the script started.
#
# Usage: tests/installer/run.sh BUILD_DIR   (a build of the windows preset with its installer
# target built). Exits 0 when every check passed, 77 when it cannot run (outside CI), 1 otherwise.
set -euo pipefail

here=$(cd "$(dirname "$0")/../.." && pwd)
# shellcheck source=scripts/lib/tier.sh
source "$here/scripts/lib/tier.sh"

if [ "${1:-}" != --inside ]; then
  build=${1:?usage: tests/installer/run.sh BUILD_DIR}
  build=$(cd "$build" && pwd)
  tier_need_tools installer wine wineserver xvfb-run timeout makensis unshare
  unshare --net true 2>/dev/null || tier_skip installer "cannot make a network namespace (needs root)"
  nsi=$build/packaging/vexlo-vpn.nsi
  version=$(sed -nE 's/^ *!define VERSION "([^"]+)"$/\1/p' "$nsi" 2>/dev/null | head -n1)
  for file in "$nsi" "$build/vexlo-vpn-$version-setup.exe" "$build/packaging/stage/vexlo-vpn.exe" \
              "$build/tests/installer/tray_window_tool.exe"; do
    [ -f "$file" ] || { echo "installer: missing $file (build the windows preset and its installer target)" >&2; exit 1; }
  done
  shared_prefix=${WINEPREFIX:-/var/cache/vexlo-build/wineprefix}
  [ -f "$shared_prefix/system.reg" ] || { echo "installer: no Wine prefix at $shared_prefix (wineboot --init it)" >&2; exit 1; }
  exec timeout 300 unshare --net -- xvfb-run -a bash "$0" --inside "$build" "$version" "$shared_prefix"
fi

build=$2
version=$3
shared_prefix=$4
old_version=0.9.0
work=$(mktemp -d /tmp/vexlo-installer.XXXXXX)
export WINEPREFIX=$work/prefix WINEDEBUG=-all WINEDLLOVERRIDES=mscoree,mshtml=
program_pid=

cleanup() {
  if [ -n "$program_pid" ] && kill -0 "$program_pid" 2>/dev/null; then kill "$program_pid" 2>/dev/null || :; fi
  # The prefix is this script's own: end its Wine processes before it goes.
  timeout 30 wineserver -k 2>/dev/null || :
  timeout 30 wineserver -w 2>/dev/null || :
  rm -rf "$work"
}
trap cleanup EXIT

failures=0
check() {  # check DESCRIPTION COMMAND...: one check, reported
  if "${@:2}"; then
    echo "ok: $1"
  else
    echo "FAILED: $1"
    failures=$((failures + 1))
  fi
}
is_file() { [ -f "$1" ]; }
no_path() { [ ! -e "$1" ]; }
same_file() { cmp -s "$1" "$2"; }
equals() {  # equals GOT EXPECTED
  [ "$1" = "$2" ] && return 0
  echo "  expected: $2"
  echo "  got:      $1"
  return 1
}

drive_c=$WINEPREFIX/drive_c
default=$drive_c/Program\ Files/Vexlo\ VPN   # the 64-bit Program Files of a 64-bit prefix
default_win='C:\Program Files\Vexlo VPN'
chosen=$drive_c/VexloClient   # a folder given with /D (which takes no quotes, so no blank)
chosen_win='C:\VexloClient'
start_menu=$drive_c/ProgramData/Microsoft/Windows/Start\ Menu/Programs/Vexlo\ VPN
user_data=$drive_c/users/$(id -un)/AppData/Local
uninstall_key='Software\Microsoft\Windows\CurrentVersion\Uninstall\VexloVPNClient'
product_key='Software\Vexlo\VPN Client'

# settle: waits, bounded, until every Wine process of the prefix has ended and the registry is
# written out (the uninstaller runs from a copy of itself that outlives the command).
settle() {
  timeout 60 wineserver -w || { echo "FAILED: Wine processes still running after 60 s"; exit 1; }
}

# reg KEY [NAME]: the value NAME of HKLM\KEY (64-bit view) as the prefix stored it, or with no
# NAME "present"; "absent" when the key or value is not there. Read after settle.
reg() {
  /usr/bin/python3 - "$WINEPREFIX/system.reg" "$1" "${2:-}" <<'EOF'
import sys
path, key, name = sys.argv[1:]
escaped = key.replace("\\", "\\\\").lower()
inside = False
found = False  # the key itself, or a key below it (Wine writes no line for a key with only subkeys)
for line in open(path, encoding="utf-8", errors="replace"):
    line = line.rstrip("\n")
    if line.startswith("["):
        name_here = line.lower().rsplit(" ", 1)[0][1:-1]
        inside = name_here == escaped
        found = found or inside or name_here.startswith(escaped + "\\\\")
        continue
    if inside and name and line.startswith('"'):
        left, _, right = line.partition("=")
        if left[1:-1].lower() == name.lower():
            if right.startswith('"'):
                right = right[1:-1].replace('\\"', '"').replace("\\\\", "\\")
            print(right)
            sys.exit(0)
print("present" if found and not name else "absent")
EOF
}

# run_setup INSTALLER [ARGS...]: runs an installer (or the uninstaller) and waits for it to end.
run_setup() {
  local status=0
  timeout 120 wine "$@" || status=$?
  settle
  return "$status"
}

# start_program EXE: starts a program of the prefix in the background, in program_pid.
start_program() {
  wine "$@" >"$work/program.log" 2>&1 &
  program_pid=$!
}

# ended_with STATUS: the started program has ended (bounded wait) with exit status STATUS.
ended_with() {
  local tries=0 status=0
  while kill -0 "$program_pid" 2>/dev/null && ((tries < 100)); do
    sleep 0.1
    tries=$((tries + 1))
  done
  if kill -0 "$program_pid" 2>/dev/null; then
    echo "  still running"
    return 1
  fi
  wait "$program_pid" || status=$?
  program_pid=
  equals "$status" "$1"
}

tray_window_owner() {
  timeout 60 wine "$build/tests/installer/tray_window_tool.exe" wait-open 30000 | tr -d '\r'
}

echo "=== preparing: a copy of the Wine prefix, an installer of version $old_version"
cp -a "$shared_prefix" "$WINEPREFIX"
# The older installer ships a program that differs from the current one by trailing bytes,
# which Windows ignores, so that the upgrade can be seen to replace it. It waits only 2 s for a
# running copy to close, so that the copy that hangs is ended quickly.
mkdir "$work/old"
cp "$build/packaging/stage/vexlo-vpn.exe" "$build/packaging/stage/WinSparkle.dll" "$work/old/"
printf 'an older build' >>"$work/old/vexlo-vpn.exe"
makensis -V2 -DVERSION=$old_version -DCLOSE_WAIT_MS=2000 -DBINDIR="$work/old" \
  -DOUTFILE="$work/setup-old.exe" "$build/packaging/vexlo-vpn.nsi"
cp "$build/vexlo-vpn-$version-setup.exe" "$work/setup-new.exe"

echo "=== 1. installing version $old_version into a folder of its own, over a copy that does not close"
start_program "$build/tests/installer/tray_window_tool.exe" stubborn 60000
check "the copy that hangs shows its window" equals "$(tray_window_owner)" \
  "$(winepath -w "$build/tests/installer/tray_window_tool.exe" 2>/dev/null)"
check "the older installer succeeds" run_setup "$work/setup-old.exe" /S "/D=$chosen_win"
check "the copy that hangs was ended" ended_with 1
check "program installed" same_file "$chosen/vexlo-vpn.exe" "$work/old/vexlo-vpn.exe"
check "update framework installed" is_file "$chosen/WinSparkle.dll"
check "uninstaller installed" is_file "$chosen/uninstall.exe"
check "Start menu shortcut" is_file "$start_menu/Vexlo VPN Client.lnk"
check "DisplayName" equals "$(reg "$uninstall_key" DisplayName)" "Vexlo VPN Client"
check "DisplayVersion" equals "$(reg "$uninstall_key" DisplayVersion)" "$old_version"
check "Publisher" equals "$(reg "$uninstall_key" Publisher)" "Vexlo Networks"
check "UninstallString" equals "$(reg "$uninstall_key" UninstallString)" "\"$chosen_win\\uninstall.exe\""
check "entries in the 64-bit view only" equals \
  "$(reg "Software\\Wow6432Node\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\VexloVPNClient")" absent
check "no TAP adapter found" equals "$(reg "$product_key" TapComponentId)" ""

echo "=== 2. starting the installed program"
start_program "$chosen_win\\vexlo-vpn.exe"
check "its tray window exists" equals "$(tray_window_owner)" "$chosen_win\\vexlo-vpn.exe"

echo "=== 3. upgrading to version $version while it runs, with a TAP adapter registered"
timeout 60 wine reg add \
  'HKLM\SYSTEM\CurrentControlSet\Control\Class\{4D36E972-E325-11CE-BFC1-08002BE10318}\0107' \
  /v ComponentId /d 'ROOT\tap0901' /f >/dev/null
check "the current installer succeeds" run_setup "$work/setup-new.exe" /S
check "the running copy closed by itself" ended_with 0
check "program replaced in the installed folder" same_file "$chosen/vexlo-vpn.exe" "$build/packaging/stage/vexlo-vpn.exe"
check "nothing installed elsewhere" no_path "$default"
check "DisplayVersion" equals "$(reg "$uninstall_key" DisplayVersion)" "$version"
check "TAP adapter found" equals "$(reg "$product_key" TapComponentId)" 'ROOT\tap0901'
check "the program wrote its settings" is_file "$user_data/korrin.ini"
check "the program wrote its log" is_file "$user_data/Vexlo VPN Client.log"
exits_with() {  # exits_with STATUS COMMAND...: COMMAND ends with exit status STATUS
  local status=0
  "${@:2}" || status=$?
  [ "$status" -eq "$1" ] || { echo "exit status $status, expected $1"; return 1; }
}
check "the older installer started as an update refuses to go back" \
  exits_with 2 run_setup "$work/setup-old.exe" /S /UPDATE
check "program left as it was" same_file "$chosen/vexlo-vpn.exe" "$build/packaging/stage/vexlo-vpn.exe"
check "DisplayVersion left as it was" equals "$(reg "$uninstall_key" DisplayVersion)" "$version"

echo "=== 4. uninstalling while it runs"
start_program "$chosen_win\\vexlo-vpn.exe"
check "its tray window exists" equals "$(tray_window_owner)" "$chosen_win\\vexlo-vpn.exe"
check "the uninstaller succeeds" run_setup "$chosen_win\\uninstall.exe" /S
check "the running copy closed by itself" ended_with 0
check "installation folder removed" no_path "$chosen"
check "Start menu folder removed" no_path "$start_menu"
check "uninstall entry removed" equals "$(reg "$uninstall_key")" absent
check "product key removed" equals "$(reg 'Software\Vexlo')" absent
check "settings kept" is_file "$user_data/korrin.ini"
check "log kept" is_file "$user_data/Vexlo VPN Client.log"

echo "=== 5. a fresh installation in the 64-bit Program Files, then uninstalling with /REMOVEDATA"
check "the current installer succeeds" run_setup "$work/setup-new.exe" /S
check "program installed" same_file "$default/vexlo-vpn.exe" "$build/packaging/stage/vexlo-vpn.exe"
check "InstallLocation" equals "$(reg "$uninstall_key" InstallLocation)" "$default_win"
check "the uninstaller succeeds" run_setup "$default_win\\uninstall.exe" /S /REMOVEDATA
check "installation folder removed" no_path "$default"
check "uninstall entry removed" equals "$(reg "$uninstall_key")" absent
check "settings removed" no_path "$user_data/korrin.ini"
check "log removed" no_path "$user_data/Vexlo VPN Client.log"

if ((failures)); then
  echo "installer: $failures checks failed"
  exit 1
fi
echo "installer: all checks passed"
