#!/usr/bin/env bash
# The elevated side of the maintenance verbs with the real program, run as
# root the way pkexec and sudo run it (a cleared environment naming the user
# who asked), against a private root folder and fake system tools that keep
# state:
# - "--install-vigem-driver" for a user whose device nodes are closed to
#   them writes the udev rule and the modules-load entry, reloads udev and
#   loads the modules, and succeeds only once the nodes open for that user;
#   run again it finds the access in place and changes nothing; with a udev
#   that does not apply the rule, or a kernel without the module, it fails
#   with exit code 1 and says why in the error file, never "already
#   installed";
# - "--provision --vigem" likewise;
# - the per-user steps of "--cleanup-all" act on the asking user's
#   autostart entry and settings folder, never root's; the log goes to the
#   asking user's folder and is theirs; run by root for no user, they are
#   skipped with a log line and root's folders stay.
#
#   verbs_elevated_program_test.sh <zemblar-server>
set -uo pipefail
server=$1
if [ "$(id -u)" != 0 ]; then
  echo "SKIP: the elevated side runs as root"
  exit 77
fi
# The user who asks exists only in this test's own mount namespace.
if [ "${KAVRIN_IN_MOUNTNS:-}" != 1 ]; then
  unshare --mount true 2>/dev/null || { echo "SKIP: private mount namespaces are not permitted here"; exit 77; }
  KAVRIN_IN_MOUNTNS=1 exec unshare --mount bash "$0" "$@"
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
chmod 755 "$work"
uid=64123
home=$work/home
roothome=$work/roothome
mkdir -p "$home" "$roothome"
chown "$uid:$uid" "$home"
cp /etc/passwd "$work/passwd"
cp /etc/group "$work/group"
echo "kavtest:x:$uid:$uid::$home:/bin/sh" >>"$work/passwd"
echo "kavtest:x:$uid:" >>"$work/group"
mount --bind "$work/passwd" /etc/passwd
mount --bind "$work/group" /etc/group
[ "$(getent passwd $uid | cut -d: -f6)" = "$home" ] || { echo "SKIP: the test user cannot be made"; exit 77; }

root=$work/root
tools=$work/tools
mkdir -p "$tools"
# The program reaches no tool of this machine: only the fakes here, the
# stand-ins of tests/systemtools (firewalld not running, the rest failing;
# each notes its call too) and `timeout`, with which it starts the
# firewall's tool. The fakes find what they use themselves.
systemtools=$(cd "$(dirname "$0")/../../../tests/systemtools" && pwd)
ln -s "$(command -v timeout)" "$tools/timeout"
toolpath="$tools:$systemtools"
# modprobe: notes the module. udevadm: notes each call; "trigger" applies
# our rule to the device nodes (the seat's user gets them) unless the test
# has broken it.
cat >"$tools/modprobe" <<'SH'
#!/bin/sh
PATH=/usr/sbin:/usr/bin:/sbin:/bin
echo "modprobe $*" >>"$KAVRIN_SYSTEM_ROOT/../calls"
if [ -e "$KAVRIN_SYSTEM_ROOT/../no-module-$1" ]; then
  echo "modprobe: FATAL: Module $1 not found in directory /lib/modules/test"
  exit 1
fi
SH
cat >"$tools/udevadm" <<'SH'
#!/bin/sh
PATH=/usr/sbin:/usr/bin:/sbin:/bin
echo "udevadm $*" >>"$KAVRIN_SYSTEM_ROOT/../calls"
if [ "$1" = trigger ] && [ ! -e "$KAVRIN_SYSTEM_ROOT/../udev-broken" ]; then
  for rule in "$KAVRIN_SYSTEM_ROOT"/etc/udev/rules.d/70-kavrin-*.rules; do
    [ -f "$rule" ] || continue
    for dev in uinput uhid; do
      grep -q "KERNEL==\"$dev\"" "$rule" && chown "$SEAT_USER" "$KAVRIN_SYSTEM_ROOT/dev/$dev"
    done
  done
fi
exit 0
SH
chmod 755 "$tools/modprobe" "$tools/udevadm"

failed=0
fail() {
  echo "FAIL: $*"
  failed=1
}

# A system where the device nodes are root's alone.
fresh() {
  rm -rf "$root" "$work/calls" "$work/udev-broken" "$work"/no-module-* "$home/.config" "$roothome/.config"
  mkdir -p "$root/dev" "$root/etc"
  for dev in uinput uhid; do
    : >"$root/dev/$dev"
    chmod 600 "$root/dev/$dev"
  done
  : >"$work/calls"
}

# as_pkexec <args...>: the program as pkexec starts it for the test user.
as_pkexec() {
  env -i PATH="$toolpath" HOME="$roothome" PKEXEC_UID=$uid KAVRIN_TOOL_CALLS="$work/calls" \
    KAVRIN_SYSTEM_ROOT="$root" SEAT_USER=$uid "$server" "$@" 2>"$work/err"
}

rule=$root/etc/udev/rules.d/70-kavrin-vigem.rules
mods=$root/etc/modules-load.d/kavrin-vigem.conf
log=$home/.config/kavrin/server.log

# Installed for the user who asked, and proved for them.
fresh
as_pkexec --install-vigem-driver
rc=$?
[ "$rc" = 0 ] || fail "--install-vigem-driver: exit $rc: $(cat "$work/err")"
[ -f "$rule" ] || fail "--install-vigem-driver wrote no udev rule"
[ -f "$mods" ] || fail "--install-vigem-driver wrote no modules-load entry"
grep -q "udevadm control --reload" "$work/calls" || fail "udev rules were not reloaded: $(cat "$work/calls")"
grep -q "modprobe uinput" "$work/calls" || fail "the module was not loaded: $(cat "$work/calls")"
grep -q 'msg="vigem: already installed' "$work/err" && fail "root's own access counted as installed"
[ -f "$log" ] || fail "no log in the asking user's settings folder"
[ "$(stat -c %u "$log" 2>/dev/null)" = "$uid" ] || fail "the log is not the asking user's"
[ ! -e "$roothome/.config/kavrin" ] || fail "the elevated copy wrote into root's settings folder"

# Again: in place for the user, nothing to do.
: >"$work/calls"
as_pkexec --install-vigem-driver
rc=$?
[ "$rc" = 0 ] || fail "second --install-vigem-driver: exit $rc"
grep -q 'msg="vigem: already installed, nothing to do"' "$work/err" || fail "not found installed: $(cat "$work/err")"
[ ! -s "$work/calls" ] || fail "an installed driver was installed again: $(cat "$work/calls")"

# udev does not apply the rule: a failure, with its reason in the error file.
fresh
touch "$work/udev-broken"
errfile=$work/errfile
: >"$errfile"
chown "$uid" "$errfile"
as_pkexec --install-vigem-driver "$errfile"
rc=$?
[ "$rc" = 1 ] || fail "--install-vigem-driver with a broken udev: exit $rc, want 1"
grep -q "vigem: the udev rule is in place but $root/dev/uinput does not open for the user" "$errfile" ||
  fail "error file: \"$(cat "$errfile")\""

# A kernel without the uinput module: no node appears, and the failure names
# the module as its cause.
fresh
rm "$root/dev/uinput"
touch "$work/no-module-uinput"
: >"$errfile"
as_pkexec --install-vigem-driver "$errfile"
rc=$?
[ "$rc" = 1 ] || fail "--install-vigem-driver without the module: exit $rc, want 1"
grep -q "^vigem: the uinput kernel module is not available: exit status 1: modprobe: FATAL: Module uinput" \
  "$errfile" || fail "error file without the module: \"$(cat "$errfile")\""

# Provisioning asks the same question.
fresh
as_pkexec --provision --vigem
rc=$?
[ "$rc" = 0 ] || fail "--provision --vigem: exit $rc: $(cat "$work/err")"
[ -f "$rule" ] || fail "--provision --vigem wrote no udev rule"
grep -q 'msg="provision: nothing to do"' "$work/err" && fail "provisioning found root's access enough"

# The per-user clean-up of a root process acts for the asking user.
entry_of() { echo "$1/.config/autostart/KavrinServer.desktop"; }
user_files() {
  for h in "$home" "$roothome"; do
    mkdir -p "$h/.config/kavrin" "$h/.config/autostart"
    echo '{}' >"$h/.config/kavrin/server.json"
    printf '[Desktop Entry]\nType=Application\nExec="/opt/kavrin/zemblar-server" --autostart\n' >"$(entry_of "$h")"
  done
  chown -R "$uid:$uid" "$home/.config"
}
fresh
user_files
env -i PATH="$toolpath" HOME="$roothome" SUDO_UID=$uid KAVRIN_SYSTEM_ROOT="$root" \
  KAVRIN_TOOL_CALLS="$work/calls" "$server" --cleanup-all 2>"$work/err"
rc=$?
[ "$rc" = 0 ] || fail "--cleanup-all under sudo: exit $rc: $(cat "$work/err")"
# The firewall's clean-up asked the stand-in, which has no firewall running.
grep -q "^firewall-cmd --state" "$work/calls" || fail "the clean-up did not ask the firewall: $(cat "$work/calls")"
[ ! -e "$(entry_of "$home")" ] || fail "--cleanup-all under sudo left the user's log-on entry"
[ ! -e "$home/.config/kavrin" ] || fail "--cleanup-all under sudo left the user's settings folder"
[ -f "$(entry_of "$roothome")" ] || fail "--cleanup-all under sudo removed root's log-on entry"
[ -f "$roothome/.config/kavrin/server.json" ] || fail "--cleanup-all under sudo removed root's settings"

# Root for no one: the per-user steps are skipped, and said so.
fresh
user_files
env -i PATH="$toolpath" HOME="$roothome" KAVRIN_SYSTEM_ROOT="$root" KAVRIN_TOOL_CALLS="$work/calls" \
  "$server" --cleanup 2>"$work/err"
rc=$?
[ "$rc" = 0 ] || fail "--cleanup by root: exit $rc: $(cat "$work/err")"
[ -f "$(entry_of "$roothome")" ] || fail "--cleanup by root removed root's log-on entry"
[ -f "$(entry_of "$home")" ] || fail "--cleanup by root removed a user's log-on entry"
grep -q 'msg="cleanup: run by root for no user; the Start on Login entry and the settings folder are left"' \
  "$work/err" || fail "no record of the skipped steps: $(cat "$work/err")"
[ ! -e "$roothome/.config/kavrin/server.log" ] || fail "root's own run logged into root's settings folder"

[ "$failed" = 0 ] && echo "PASS"
exit $failed
