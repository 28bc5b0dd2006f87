#!/usr/bin/env bash
# Builds the Debian package from a build folder and checks what it declares and holds: the
# shared libraries it needs, its description, the program, and desktop files that validate;
# the command tovrin-erase with its manual page and bash completion, which must run as
# installed; then Debian's own checks, lintian and hardening-check.
#
# Usage: package.sh BUILD_FOLDER
# Exits 77 (skipped) without dpkg-shlibdeps, lintian, hardening-check, file,
# desktop-file-validate or appstreamcli.
set -euo pipefail
build=$(realpath "$1")
for tool in dpkg-shlibdeps:dpkg-dev lintian:lintian hardening-check:devscripts file:file \
            desktop-file-validate:desktop-file-utils appstreamcli:appstream; do
    command -v "${tool%%:*}" >/dev/null ||
        { echo "SKIP: ${tool%%:*} is not installed (Debian package ${tool#*:})"; exit 77; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

(cd "$work" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1) ||
    { cat "$work/cpack.log"; fail "cpack failed"; }
deb=$(ls "$work"/out/*.deb)
depends=$(dpkg-deb -f "$deb" Depends)
for library in libc6 libqt6core6 libqt6gui6 libqt6widgets6 libstdc++6; do
    grep -q "$library" <<<"$depends" || fail "Depends lacks $library: $depends"
done
recommends=$(dpkg-deb -f "$deb" Recommends)
for package in fonts-wine qt6-translations-l10n qt6-wayland; do
    grep -qw "$package" <<<"$recommends" || fail "Recommends lacks $package: $recommends"
done
# Read into variables first: grep -q stops reading early, which fails a pipe under pipefail.
description=$(dpkg-deb -f "$deb" Description)
grep -q "erases the files" <<<"$description" || fail "no description: $description"
[ "$(dpkg-deb -f "$deb" Package)" = tovrin-file-eraser ] || fail "wrong package name"

dpkg-deb -x "$deb" "$work/root"
for path in usr/bin/tovrin-file-eraser \
            usr/share/applications/tovrin-file-eraser.desktop \
            usr/share/metainfo/tovrin-file-eraser.metainfo.xml \
            usr/share/icons/hicolor/16x16/apps/tovrin-file-eraser.png \
            usr/share/icons/hicolor/32x32/apps/tovrin-file-eraser.png \
            usr/share/icons/hicolor/48x48/apps/tovrin-file-eraser.png \
            usr/share/icons/hicolor/scalable/apps/tovrin-file-eraser.svg; do
    [ -e "$work/root/$path" ] || fail "the package lacks /$path"
done
icon_type=$(file "$work/root/usr/share/icons/hicolor/48x48/apps/tovrin-file-eraser.png")
grep -q "RGBA" <<<"$icon_type" || fail "the icon has no alpha channel: $icon_type"

desktop-file-validate "$work/root/usr/share/applications/tovrin-file-eraser.desktop" ||
    fail "the desktop entry does not validate"
# The id is the program's own name: we have no domain to build a reverse-DNS id on.
appstreamcli validate --no-net --override=cid-desktopapp-is-not-rdns=info \
    "$work/root/usr/share/metainfo/tovrin-file-eraser.metainfo.xml" || fail "the metainfo does not validate"
grep -q "^StartupWMClass=tovrin-file-eraser$" "$work/root/usr/share/applications/tovrin-file-eraser.desktop" ||
    fail "StartupWMClass does not match the window class"
for path in usr/share/doc/tovrin-file-eraser/copyright usr/share/doc/tovrin-file-eraser/changelog.gz \
            usr/share/man/man1/tovrin-file-eraser.1.gz usr/bin/tovrin-erase \
            usr/share/man/man1/tovrin-erase.1.gz usr/share/bash-completion/completions/tovrin-erase; do
    [ -e "$work/root/$path" ] || fail "the package lacks /$path"
done

# The command as installed: it runs, erases, and its manual page and completion are whole.
installed=$work/root/usr/bin/tovrin-erase
"$installed" --version | grep -q '^tovrin-erase (Tovrin File Eraser) ' || fail "the installed tovrin-erase does not run"
printf 'secret' > "$work/victim"
"$installed" -q "$work/victim" || fail "the installed tovrin-erase did not erase a file"
[ ! -e "$work/victim" ] || fail "the installed tovrin-erase left the file"
zcat "$work/root/usr/share/man/man1/tovrin-erase.1.gz" | grep -q '^\.SH EXIT STATUS' ||
    fail "the installed manual page of tovrin-erase is not whole"
bash -n "$work/root/usr/share/bash-completion/completions/tovrin-erase" ||
    fail "the bash completion does not parse"
if [ -r /usr/share/bash-completion/bash_completion ]; then
    # Completed as a person would: the options after a dash.
    completed=$(bash -c 'source /usr/share/bash-completion/bash_completion
        source "$1"
        COMP_WORDS=(tovrin-erase --dry); COMP_CWORD=1; COMP_LINE="tovrin-erase --dry"; COMP_POINT=${#COMP_LINE}
        _tovrin_erase tovrin-erase --dry tovrin-erase; echo "${COMPREPLY[*]}"' _ \
        "$work/root/usr/share/bash-completion/completions/tovrin-erase")
    [ "$completed" = --dry-run ] || fail "the completion of --dry gave '$completed'"
fi

# Debian's own checks, lintian's informational tags included. The one tag we accept: the
# Maintainer field has no e-mail address, since we have none to give. lintian's scratch files
# go with ours.
report=$(TMPDIR="$work" lintian --display-info --allow-root "$deb" 2>&1 || true)
echo "$report"
tags=$(grep -E '^[EWI]: ' <<<"$report" | grep -v ': malformed-contact Maintainer ' || true)
[ -z "$tags" ] || fail "lintian: $tags"

# The program is built with Debian's hardening flags. Control-flow protection is not among
# Debian 12's.
for program in tovrin-file-eraser tovrin-erase; do
    hardening-check --nocfprotection "$work/root/usr/bin/$program" ||
        fail "hardening-check failed for $program"
done
echo "PASS: $(basename "$deb") declares: $depends"
