#!/bin/sh
# Fails when the manual page does not render cleanly: any warning of groff (all of them on), or
# of man at a wide and a narrow terminal, or a byte that is not ASCII (groff without a
# preprocessor would show it as something else).
#   check-manual-page.sh docs/trovia-cli.1
# macOS's man is not man-db's and has no --warnings: there the man check is left out, and once the
# rest has passed the script exits 77, which ctest counts as skipped, never as passed.
set -u
page=$1
failed=0
check() {
    errors=$("$@" 2>&1 >/dev/null)
    status=$?
    if [ "$status" -ne 0 ] || [ -n "$errors" ]; then
        printf '%s (status %s):\n%s\n' "$*" "$status" "$errors" >&2
        failed=1
    fi
}
check groff -ww -z -man "$page"
man_db=1
[ "$(uname -s)" = Darwin ] && man_db=0
if [ $man_db -eq 1 ]; then
    for width in 80 60; do
        check env MANWIDTH=$width man --warnings=w -l "$page"
    done
fi
if LC_ALL=C grep -n '[^ -~	]' "$page" >&2; then
    echo "$page: the lines above hold bytes that are not printable ASCII" >&2
    failed=1
fi
if [ $failed -eq 0 ] && [ $man_db -eq 0 ]; then
    echo "skipped: macOS has no man-db, whose man --warnings this check runs; groff and the ASCII check passed" >&2
    exit 77
fi
exit $failed
