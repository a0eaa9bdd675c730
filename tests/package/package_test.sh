#!/usr/bin/env bash
# The Debian package as a packager checks it: built by scripts/package, judged by lintian, listed,
# installed with apt-get, then used as a user would (trovia-cli --version, man trovia-cli, bash's
# completion, list against the real usbmuxd daemon), removed with apt-get, and nothing of it left.
#   package_test.sh SOURCE_DIR BUILD_DIR VERSION
# Installs system-wide, so it needs root; runs of it in other trees wait for each other.
set -euo pipefail
source_dir=$1
build_dir=$2
version=$3

if [ "$(id -u)" -ne 0 ]; then
  echo "SKIPPED: installing a package needs root" >&2
  exit 77
fi

step() { printf '\n== %s\n' "$*"; }
fail() {
  echo "FAILED: $*" >&2
  exit 1
}

step "scripts/package"
deb=$("$source_dir/scripts/package" --build-dir "$build_dir" --werror)
echo "$deb"
expected_name="trovia-cli_${version}_$(dpkg --print-architecture).deb"
[ "$(basename "$deb")" = "$expected_name" ] || fail "the package is $(basename "$deb"), not $expected_name"

step "lintian"
# Errors and warnings fail the test; the informational tags are shown.
lintian_output=$(lintian --info --display-info "$deb" 2>&1) || true
printf '%s\n' "$lintian_output"
if printf '%s\n' "$lintian_output" | grep -E '^[EW]: ' >/dev/null; then
  fail "lintian reports errors or warnings"
fi

step "dpkg -c"
dpkg -c "$deb"
# Paths without the leading "." of the archive; directories end with a slash.
mapfile -t paths < <(dpkg -c "$deb" | awk '{print $6}' | sed 's|^\.||')
expected_files=(
  /usr/bin/trovia-cli
  /usr/share/man/man1/trovia-cli.1.gz
  /usr/share/bash-completion/completions/trovia-cli
  /usr/share/zsh/vendor-completions/_trovia-cli
  /usr/share/fish/vendor_completions.d/trovia-cli.fish
  /usr/share/doc/trovia-cli/copyright
  /usr/share/doc/trovia-cli/changelog.gz
)
files=()
directories=()
for p in "${paths[@]}"; do
  case "$p" in
    */) directories+=("${p%/}") ;;
    *) files+=("$p") ;;
  esac
done
[ "$(printf '%s\n' "${files[@]}" | sort)" = "$(printf '%s\n' "${expected_files[@]}" | sort)" ] ||
  fail "the package holds other files than: ${expected_files[*]}"
cmp -s "$source_dir/LICENSE" <(dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/share/doc/trovia-cli/copyright) ||
  fail "the copyright file is not LICENSE"

# One install at a time on this machine: another tree's run of this test would remove the package
# under this one. The builds above are each in their own tree and need no turn; apt and dpkg have
# a lock of their own, which apt-get waits for below.
mkdir -p /run/lock
exec 9>/run/lock/trovia-package-test.lock
flock -w 1800 9 || fail "another run of the package test held its lock for 30 minutes"
if dpkg-query -W -f='${Status}' trovia-cli 2>/dev/null | grep -q "ok installed"; then
  fail "trovia-cli is already installed here, and this test would remove it: apt-get remove trovia-cli first"
fi

# The directories that the package brings, so that their removal can be checked too.
new_directories=()
for d in "${directories[@]}"; do
  [ -e "$d" ] || new_directories+=("$d")
done

installed=0
work=$(mktemp -d "${TMPDIR:-/tmp}/trovia-package-test.XXXXXX")
clean_up() {
  if [ "$installed" -eq 1 ]; then
    echo "removing trovia-cli after a failure" >&2
    apt-get purge -y -q -o DPkg::Lock::Timeout=600 trovia-cli >&2 || true
  fi
  rm -rf "$work"
}
trap clean_up EXIT
# A timeout or an interrupt ends the test through the same removal.
trap 'exit 1' INT TERM HUP

step "apt-get install"
installed=1
DEBIAN_FRONTEND=noninteractive apt-get install -y -q -o DPkg::Lock::Timeout=600 "$deb"

# root's PATH without /usr/local, where a build installed by hand would come first.
export PATH=/usr/sbin:/usr/bin:/sbin:/bin

step "trovia-cli --version"
out=$(trovia-cli --version)
echo "$out"
[ "$out" = "trovia-cli $version" ] || fail "--version printed '$out', not 'trovia-cli $version'"

step "man trovia-cli"
page=$(man -w trovia-cli)
echo "$page"
[ "$page" = /usr/share/man/man1/trovia-cli.1.gz ] || fail "man finds the page at $page"
MANWIDTH=80 MANPAGER=cat man trovia-cli 2>&1 | head -n 8
MANWIDTH=80 MANPAGER=cat man trovia-cli 2>/dev/null | grep -q "trovia-cli - change the location" ||
  fail "man trovia-cli does not show the page"

step "trovia-cli help"
help_page=$(trovia-cli help | sed -n 's/^The manual page: man trovia-cli (\(.*\))\.$/\1/p')
echo "help names the manual page $help_page"
[ "$help_page" = "$page" ] || fail "help names '$help_page' for the manual page, man finds $page"

step "bash completion"
# Loaded by bash-completion's own loader on first use, from where the package put it, as an
# interactive shell does on the first Tab after trovia-cli.
completions=$(bash --norc --noprofile -c '
  source /usr/share/bash-completion/bash_completion
  _completion_loader trovia-cli
  registered=$(complete -p trovia-cli) || exit 3
  function=${registered#*-F }
  function=${function%% *}
  COMP_WORDS=(trovia-cli pl)
  COMP_CWORD=1
  COMP_LINE="trovia-cli pl"
  COMP_POINT=${#COMP_LINE}
  "$function" trovia-cli pl trovia-cli
  printf "%s\n" "${COMPREPLY[@]}"')
echo "trovia-cli pl<Tab>: $completions"
[ "$completions" = play ] || fail "bash completes 'trovia-cli pl' to '$completions'"
# zsh and fish find their files in the folders Debian's packages of them search.
zsh -f -c '(( ${fpath[(Ie)/usr/share/zsh/vendor-completions]} ))' || fail "zsh does not search vendor-completions"
fish -c 'contains /usr/share/fish/vendor_completions.d $fish_complete_path' ||
  fail "fish does not search vendor_completions.d"

step "trovia-cli list against the real usbmuxd"
# The daemon in a private mount namespace: its socket (/run/usbmuxd, where the tool looks without
# USBMUXD_SOCKET_ADDRESS) and its pairing records on private tmpfs mounts. With hot-plug off and
# no USB device it knows no phone, so the list is empty.
list_run=$(unset USBMUXD_SOCKET_ADDRESS; unshare -m --propagation private sh -c '
  set -e
  mount -t tmpfs -o mode=0755 tmpfs /run
  mount -t tmpfs -o mode=0755 tmpfs /var/lib
  mkdir -p /var/lib/lockdown
  usbmuxd --foreground --user root --disable-hotplug --no-preflight >"$0/usbmuxd.log" 2>&1 &
  daemon=$!
  for _ in $(seq 100); do [ -S /run/usbmuxd ] && break; sleep 0.05; done
  [ -S /run/usbmuxd ] || { echo "usbmuxd did not start: $(cat "$0/usbmuxd.log")"; exit 1; }
  status=0
  trovia-cli list >"$0/list.out" 2>"$0/list.err" || status=$?
  kill $daemon; wait $daemon 2>/dev/null || true
  echo "status $status, stdout \"$(cat "$0/list.out")\", stderr \"$(cat "$0/list.err")\""
' "$work")
echo "$list_run"
[ "$list_run" = 'status 0, stdout "", stderr ""' ] || fail "list against the real daemon: $list_run"

step "apt-get remove"
DEBIAN_FRONTEND=noninteractive apt-get remove -y -q -o DPkg::Lock::Timeout=600 trovia-cli
installed=0
status=$(dpkg-query -W -f='${Status}' trovia-cli 2>/dev/null || true)
case "$status" in
  "" | "unknown ok not-installed" | "deinstall ok not-installed" | "purge ok not-installed") ;;
  *) fail "after apt-get remove, dpkg says: $status" ;;
esac
left=()
for f in "${files[@]}"; do
  [ -e "$f" ] || [ -L "$f" ] && left+=("$f")
done
for d in "${new_directories[@]}"; do
  [ -e "$d" ] && left+=("$d/")
done
[ ${#left[@]} -eq 0 ] || fail "apt-get remove left behind: ${left[*]}"
echo "nothing left of its ${#files[@]} files, nor of the folders it brought: ${new_directories[*]}"
echo
echo "PASSED"
