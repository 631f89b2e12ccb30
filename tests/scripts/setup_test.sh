#!/usr/bin/env bash
# scripts/setup.sh as an ordinary account with a package missing, on a PATH
# of stand-ins: dpkg-query reports sox missing, apt-get and sudo only note
# how they were called, so nothing is installed and no network is needed.
# Without sudo the script names the packages and the command to run as
# root, and fails; with sudo it says why sudo may ask for a password before
# calling it. Needs root (to run as another account through setpriv).
set -uo pipefail
setup="$(cd "$(dirname "$0")/../.." && pwd)/scripts/setup.sh"
if [ "$(id -u)" -ne 0 ] || [ ! -x /usr/bin/setpriv ]; then
  echo "needs root and setpriv"
  exit 77
fi
user=65534

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
chmod 0755 "$work"
cp "$setup" "$work/setup.sh"
mkdir "$work/bin" "$work/out"
chown "$user" "$work/out"
for tool in grep id; do ln -s "$(command -v "$tool")" "$work/bin/$tool"; done
cat >"$work/bin/dpkg-query" <<'END'
#!/bin/bash
[ "${*: -1}" = sox ] && exit 1
printf 'install ok installed'
END
cat >"$work/bin/apt-get" <<END
#!/bin/bash
echo "apt-get \$*" >>"$work/out/calls"
END
cat >"$work/sudo" <<END
#!/bin/bash
echo "sudo \$*" >>"$work/out/calls"
echo "<sudo>"
exec "\$@"
END
chmod 0755 "$work/bin/dpkg-query" "$work/bin/apt-get" "$work/sudo"

failed=0
fail() {
  echo "FAILED: $*"
  echo "--- exit code $rc, output:"
  cat "$work/out/said"
  echo "--- calls:"
  cat "$work/out/calls" 2>/dev/null
  failed=1
}
# Runs the script as uid $1, with its output in out/said and what it called in out/calls.
run_as() {
  rm -f "$work/out/said" "$work/out/calls"
  (cd "$work" && setpriv --reuid="$1" --regid="$1" --clear-groups -- \
    env -i PATH="$work/bin" /bin/bash "$work/setup.sh" >"$work/out/said" 2>&1)
  rc=$?
}

# No root and no sudo: told what to run as root.
run_as "$user"
[ "$rc" -eq 1 ] || fail "without sudo: exit code"
grep -qx "$work/setup.sh: missing packages: sox" "$work/out/said" || fail "without sudo: the packages"
grep -qx "  apt-get install --no-install-recommends sox" "$work/out/said" || fail "without sudo: the command"
[ ! -e "$work/out/calls" ] || fail "without sudo: something was called"

# With sudo: the reason comes before sudo's password prompt could.
ln -s "$work/sudo" "$work/bin/sudo"
run_as "$user"
[ "$rc" -eq 0 ] || fail "with sudo: exit code"
[ "$(head -n 2 "$work/out/said")" = "Installing: sox (as root, through sudo, which may ask for your password)
<sudo>" ] || fail "with sudo: the reason before sudo"
grep -q "^sudo apt-get install .*sox$" "$work/out/calls" || fail "with sudo: the installation"

# Root needs no sudo.
rm "$work/bin/sudo"
run_as 0
[ "$rc" -eq 0 ] || fail "as root: exit code"
grep -q "^apt-get install .*sox$" "$work/out/calls" || fail "as root: the installation"

exit "$failed"
