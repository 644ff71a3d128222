#!/usr/bin/env bash
# Install into a temporary prefix: every program the build made, the language file, the
# samples, the service unit and the man pages land where they belong; a second install
# keeps what the site edited; the man pages are found the ways the README gives and
# format without a warning.
# Arguments: build directory, source directory.
set -euo pipefail
build=$1
src=$2
tmp=$(mktemp -d "${TMPDIR:-/tmp}/trv_install_XXXXXX")
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

cmake --install "$build" --prefix "$tmp" >"$tmp/install1.log"
dir="$tmp/trelvane"
for f in lang_00.ini kovmar.ini jobs.ini ups_loc.scr ups_mess.scr ups_eml.scr ups_shut.scr \
         trelvane.service configuration.md README.site.md; do
    [ -f "$dir/$f" ] || fail "missing $dir/$f"
done
for t in "$src"/site/html/*; do
    [ -f "$dir/html/$(basename "$t")" ] || fail "missing html/$(basename "$t")"
done
for s in ups_loc.scr ups_mess.scr ups_eml.scr ups_shut.scr; do
    [ -x "$dir/$s" ] || fail "$s is not executable"
done
for p in trelvane trelnousb trelone quorvix mervask; do
    if [ -x "$build/bin/$p" ]; then
        [ -x "$dir/$p" ] || fail "program $p was built but not installed"
    fi
done
[ -x "$dir/trelvane" ] || fail "no daemon installed"
[ -f "$tmp/share/man/man8/trelvane.8" ] || fail "no trelvane.8"
[ -x "$build/bin/quorvix" ] && { [ -f "$tmp/share/man/man1/quorvix.1" ] || fail "no quorvix.1"; }
[ -x "$build/bin/mervask" ] && { [ -f "$tmp/share/man/man8/mervask.8" ] || fail "no mervask.8"; }
grep -qx "ExecStart=$dir/trelvane" "$dir/trelvane.service" || fail "the unit does not name $dir"
grep -q "^RestartSec=\([6-9]\|[1-9][0-9]\)" "$dir/trelvane.service" || fail "RestartSec not above the 5 s guard"
"$dir/trelvane" -h >"$tmp/help.txt" || fail "installed daemon: -h did not end with 0"
grep -q -- "-nothreadtest" "$tmp/help.txt" || fail "installed daemon: -h lists no options"
for p in quorvix mervask; do
    [ -x "$dir/$p" ] || continue
    "$dir/$p" -h >"$tmp/help_$p.txt" || fail "installed $p: -h did not end with 0"
    grep -q "Exit status" "$tmp/help_$p.txt" || fail "installed $p: -h gives no exit statuses"
done

# man does not look under the prefix by itself; the README's two ways reach the pages.
pages="trelvane"
[ -f "$tmp/share/man/man1/quorvix.1" ] && pages="$pages quorvix"
[ -f "$tmp/share/man/man8/mervask.8" ] && pages="$pages mervask"
for name in $pages; do
    found=$(MANPATH="$tmp/share/man:" man -w "$name" 2>/dev/null) || fail "MANPATH=<prefix>/share/man: finds no $name"
    case "$found" in "$tmp/share/man/"*) ;; *) fail "MANPATH finds $name at $found, not under the prefix" ;; esac
    LC_ALL=C.UTF-8 MANWIDTH=80 man -l "$found" >/dev/null 2>&1 || fail "man -l $found does not format"
done

# The site edits its files; the next install keeps them and refreshes the rest.
echo "; edited by the site" >>"$dir/kovmar.ini"
echo "# edited by the site" >>"$dir/ups_shut.scr"
echo "garbage" >"$dir/lang_00.ini"
cmake --install "$build" --prefix "$tmp" >"$tmp/install2.log"
tail -n 1 "$dir/kovmar.ini" | grep -q "edited by the site" || fail "a second install replaced kovmar.ini"
tail -n 1 "$dir/ups_shut.scr" | grep -q "edited by the site" || fail "a second install replaced ups_shut.scr"
cmp -s "$dir/lang_00.ini" "$src/lang/lang_00.ini" || fail "lang_00.ini was not refreshed"

# Every man page of the tree formats without a warning.
for page in "$src"/docs/man/*.[18]; do
    warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)
    [ -z "$warnings" ] || fail "$(basename "$page"): $warnings"
done
echo "install test passed"
