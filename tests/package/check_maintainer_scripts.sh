#!/usr/bin/env bash
# Runs the configured maintainer scripts against a throwaway root (dpkg's DPKG_ROOT) with the
# account and service tools replaced by recording stand-ins, so that nothing on this machine
# changes: the first configure creates the user and group and protects the configuration,
# a second one changes nothing, an administrator's stat override is respected, and purge
# removes what configure created, once.
#
# Usage: check_maintainer_scripts.sh CONTROL_DIR CONFIG_PATH WORK_DIR
set -euo pipefail

control=$1
config=$2
work=$3

rm -rf "$work"
mkdir -p "$work/bin" "$work/state" "$(dirname "$work/root$config")"
root=$work/root
log=$work/calls
touch "$work/state/passwd" "$work/state/group" "$log"

# Each stand-in records its call; the account tools keep their accounts in $work/state.
stub() {
    printf '#!/bin/sh\necho "%s $*" >>"%s"\n%s\n' "$1" "$log" "$2" >"$work/bin/$1"
    chmod +x "$work/bin/$1"
}
stub getent "grep -qx \"\$2\" \"$work/state/\$1\" || exit 2"
stub addgroup "echo \"\$3\" >>\"$work/state/group\""
stub adduser "for a; do u=\$a; done; echo \"\$u\" >>\"$work/state/passwd\""
stub deluser "sed -i \"/^\$3\\\$/d\" \"$work/state/passwd\""
stub delgroup "sed -i \"/^\$3\\\$/d\" \"$work/state/group\""
stub dpkg-statoverride "[ -e \"$work/state/override\" ]"
stub chown ":"
stub systemctl ":"

failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}
run() {  # script, arguments...; the calls it made are left in $work/last
    : >"$log"
    if ! DPKG_ROOT=$root PATH="$work/bin:$PATH" sh "$control/$1" "${@:2}"; then
        fail "$* exited with $?"
    fi
    grep -v '^getent ' "$log" >"$work/last" || true
}
called() { grep -q "^$1" "$work/last"; }
mode() { stat -c %a "$root$config"; }

echo "--- first configure"
printf 'server: {}\n' >"$root$config"
chmod 0644 "$root$config"
run postinst configure ""
called "addgroup --system --quiet vesk" || fail "the group was not created"
called "adduser --system --quiet --ingroup vesk --no-create-home --home /nonexistent" ||
    fail "the system user was not created as expected: $(cat "$work/last")"
called "chown root:vesk $root$config" || fail "the configuration was not given to the group"
[[ $(mode) == 640 ]] || fail "configuration mode $(mode), want 640"
grep -qx vesk "$work/state/passwd" || fail "no user vesk after configure"

echo "--- second configure"
run postinst configure 0.1.0
! called add || fail "a second configure created accounts again: $(cat "$work/last")"
[[ $(grep -c . "$work/state/passwd") == 1 ]] || fail "user listed twice"

echo "--- configure with an administrator's stat override"
touch "$work/state/override"
chmod 0600 "$root$config"
run postinst configure 0.1.0
! called chown || fail "postinst changed the owner despite the override"
[[ $(mode) == 600 ]] || fail "postinst changed the mode despite the override"
rm "$work/state/override"

echo "--- prerm and postrm"
run prerm upgrade 0.1.1
run postrm upgrade 0.1.1
run postrm remove
! called del || fail "remove deleted accounts: $(cat "$work/last")"
wants=$root/etc/systemd/system/multi-user.target.wants
mkdir -p "$wants"
ln -s /usr/lib/systemd/system/vesk-agent.service "$wants/vesk-agent.service"
run postrm purge
called "deluser --system --quiet vesk" || fail "purge did not delete the user"
called "delgroup --system --quiet vesk" || fail "purge did not delete the group"
[[ ! -L $wants/vesk-agent.service ]] || fail "purge left the service enabled"
run postrm purge
! called del || fail "a second purge deleted accounts again: $(cat "$work/last")"

if ((failures > 0)); then
    echo "$failures check(s) failed" >&2
    exit 1
fi
echo "all maintainer script checks passed"
