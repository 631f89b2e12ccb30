#!/usr/bin/env bash
# scripts/setup.sh as an ordinary account with a package missing, on a PATH
# of stand-ins: dpkg-query reports sox missing, apt-get, sleep and sudo only
# note how they were called, so nothing is installed and no network is
# needed. Without sudo the script names the packages and the command to run
# as root, and fails; with sudo it says why sudo may ask for a password
# before calling it. As root, a package lock another run holds is waited
# for, and one held for good fails as apt-get does. Needs root (to run as
# another account through setpriv).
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
# The clock the script reads (date +%s) is out/clock: sleep moves it on
# instead of waiting, and so does a locked apt-get, by out/slow seconds; each
# apt-get call notes the clock in out/tries.
# While out/locked holds a number above 0 (counted down at each call) or
# "always", apt-get answers as it does when another run holds its lock; with
# "broken" it fails otherwise.
cat >"$work/bin/date" <<END
#!/bin/bash
echo "\$(<"$work/out/clock")"
END
cat >"$work/bin/apt-get" <<END
#!/bin/bash
echo "apt-get \$*" >>"$work/out/calls"
echo "\$(<"$work/out/clock")" >>"$work/out/tries"
locked=\$(<"$work/out/locked") 2>/dev/null
case "\$locked" in
  always | [1-9]*)
    [ "\$locked" = always ] || echo \$((locked - 1)) >"$work/out/locked"
    echo \$((\$(<"$work/out/clock") + \$(<"$work/out/slow"))) >"$work/out/clock"
    echo "E: Could not get lock /var/lib/apt/lists/lock. It is held by process 4242 (apt-get)" >&2
    echo "E: Unable to lock directory /var/lib/apt/lists/" >&2
    exit 100 ;;
  broken)
    echo "E: The repository is not signed." >&2
    exit 100 ;;
esac
echo "<apt-get output>"
END
cat >"$work/bin/sleep" <<END
#!/bin/bash
echo "sleep \$*" >>"$work/out/calls"
echo \$((\$(<"$work/out/clock") + \$1)) >"$work/out/clock"
END
cat >"$work/sudo" <<END
#!/bin/bash
echo "sudo \$*" >>"$work/out/calls"
echo "<sudo>"
exec "\$@"
END
chmod 0755 "$work/bin/dpkg-query" "$work/bin/date" "$work/bin/apt-get" "$work/bin/sleep" "$work/sudo"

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
  rm -f "$work/out/said" "$work/out/calls" "$work/out/locked" "$work/out/tries"
  [ -z "${locked:-}" ] || echo "$locked" >"$work/out/locked"
  echo 1000 >"$work/out/clock"
  echo "${slow:-0}" >"$work/out/slow"
  (cd "$work" && setpriv --reuid="$1" --regid="$1" --clear-groups -- \
    env -i PATH="$work/bin" ${lock_wait:+ZOL_SETUP_LOCK_WAIT=$lock_wait} /bin/bash "$work/setup.sh" >"$work/out/said" 2>&1)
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

# Another package manager run holds the lock for two tries: the wait is told
# once, with the process, and the installation goes on.
locked=2 run_as 0
[ "$rc" -eq 0 ] || fail "lock released: exit code"
[ "$(grep -c "^Waiting for process 4242 (apt-get), which holds the package manager's lock (300 s at most)$" \
  "$work/out/said")" -eq 1 ] ||
  fail "lock released: the wait told once"
! grep -q "^E: " "$work/out/said" || fail "lock released: apt-get's lock errors shown"
[ "$(grep -c "^apt-get update" "$work/out/calls")" -eq 3 ] || fail "lock released: update tried again"
[ "$(grep -c "^sleep " "$work/out/calls")" -eq 2 ] || fail "lock released: waits"
grep -q "^apt-get install .*sox$" "$work/out/calls" || fail "lock released: the installation"
grep -qx "<apt-get output>" "$work/out/said" || fail "lock released: apt-get's output"

# A lock held for good: the wait ends (here after 3 waits of 3 s) and the
# script fails with apt-get's own words and code.
locked=always lock_wait=9 run_as 0
[ "$rc" -eq 100 ] || fail "lock held: exit code"
[ "$(grep -c "^Waiting for" "$work/out/said")" -eq 1 ] || fail "lock held: the wait told once"
[ "$(tail -n 2 "$work/out/said")" = "E: Could not get lock /var/lib/apt/lists/lock. It is held by process 4242 (apt-get)
E: Unable to lock directory /var/lib/apt/lists/" ] || fail "lock held: apt-get's words"
[ "$(grep -c "^sleep 3$" "$work/out/calls")" -eq 3 ] || fail "lock held: waits"
! grep -q "^apt-get install" "$work/out/calls" || fail "lock held: installed anyway"

# Tries that take long themselves do not lengthen the wait: with 9 s and
# tries of 5 s, the script waits 3 s, then the 1 s left, tries once more when
# the wait is over, and fails.
locked=always lock_wait=9 slow=5 run_as 0
[ "$rc" -eq 100 ] || fail "slow lock held: exit code"
[ "$(grep "^sleep " "$work/out/calls" | tr '\n' ' ')" = "sleep 3 sleep 1 " ] || fail "slow lock held: waits"
[ "$(tr '\n' ' ' <"$work/out/tries")" = "1000 1008 1014 " ] || fail "slow lock held: tries by the clock"

# Any other failure ends the script at once, with apt-get's words.
locked=broken run_as 0
[ "$rc" -eq 100 ] || fail "other failure: exit code"
[ "$(tail -n +2 "$work/out/said")" = "E: The repository is not signed." ] || fail "other failure: apt-get's words only"
! grep -q "^sleep" "$work/out/calls" || fail "other failure: waited"

exit "$failed"
