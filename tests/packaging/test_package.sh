#!/bin/bash
# The Debian package and the install rules. Builds the package with
# scripts/package, checks its control data and its files, unpacks it and runs
# the tool from there, and installs the build into a DESTDIR. Writes only into
# the build directory and a temporary directory; installs nothing.
#
#   tests/packaging/test_package.sh [BUILD_DIR]    (default: build-package)
set -euo pipefail
cd "$(dirname "$0")/../.."
dir=${1:-build-package}

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
unset LD_LIBRARY_PATH LD_PRELOAD

deb=$(scripts/package "$dir")
[ -f "$deb" ] || { echo "scripts/package named no package: '$deb'" >&2; exit 1; }
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$dir/CMakeCache.txt")
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
libdir=usr/lib/$multiarch

# Every file the package and the install hold, with its mode; nothing else (no
# libriduda.so development link, no tests).
expected_files="-rw-r--r-- $libdir/libriduda.so.1
-rw-r--r-- usr/share/doc/meter-upgrade/copyright
-rw-r--r-- usr/share/doc/meter-upgrade/examples/60-meter-upgrade-bbr.conf
-rw-r--r-- usr/share/man/man1/meter-info.1.gz
-rw-r--r-- usr/share/man/man1/meter-upgrade.1.gz
-rwxr-xr-x usr/bin/meter-info
-rwxr-xr-x usr/bin/meter-upgrade"

# The Debian package that provides each library the tool or libriduda.so.1
# may link.
declare -A package_of=(
    [libc.so.6]=libc6 [libm.so.6]=libc6 [libftp.so.4]=libftp4 [libcrypto.so.3]=libssl3
    [libstdc++.so.6]=libstdc++6 [libgcc_s.so.1]=libgcc-s1 [libsystemd.so.0]=libsystemd0
)

passed=0
failed=0
check() {
    local name=$1
    shift
    local output
    if output=$("$@" 2>&1); then
        passed=$((passed + 1))
    else
        failed=$((failed + 1))
        printf 'FAIL: %s\n%s\n' "$name" "$output"
    fi
}

# Fails, showing both, when the two texts differ.
same() {
    [ "$1" = "$2" ] || { printf 'expected:\n%s\ngot:\n%s\n' "$1" "$2"; return 1; }
}

control_fields() {
    same meter-upgrade "$(dpkg-deb -f "$deb" Package)" &&
    same "$version" "$(dpkg-deb -f "$deb" Version)" &&
    same "$(dpkg --print-architecture)" "$(dpkg-deb -f "$deb" Architecture)" &&
    grep -Eq '^[^<]+ <[^@>]+@[^>]+>$' <<<"$(dpkg-deb -f "$deb" Maintainer)" &&
    grep -q '^[a-z]' <<<"$(dpkg-deb -f "$deb" Description)" &&
    same "libriduda 1 meter-upgrade (>= $version)" "$(dpkg-deb -I "$deb" shlibs)" &&
    same "activate-noawait ldconfig" "$(dpkg-deb -I "$deb" triggers)"
}

# Depends names the package of every library the tool and libriduda.so.1 link
# (from dpkg-shlibdeps, so each with a version), and not the package itself.
depends() {
    local root=$tmp/package depends needed
    # One "package (>= version)" a line.
    depends=$(dpkg-deb -f "$deb" Depends | sed 's/, /\n/g')
    needed=$(for f in "$root/usr/bin/meter-upgrade" "$root/usr/bin/meter-info" "$root/$libdir/libriduda.so.1"; do
        readelf -dW "$f" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'
    done | sort -u | grep -vx libriduda.so.1)
    [ -n "$needed" ] || { echo "no libraries needed?"; return 1; }
    for soname in $needed; do
        local package=${package_of[$soname]:-}
        [ -n "$package" ] || { echo "$soname: which package? (add it to package_of)"; return 1; }
        awk -v p="$package" '$1 == p && $2 == "(>=" { found = 1 } END { exit !found }' <<<"$depends" ||
            { echo "Depends: $depends: no $package for $soname"; return 1; }
    done
    ! awk '$1 == "meter-upgrade" { found = 1 } END { exit !found }' <<<"$depends" ||
        { echo "Depends: $depends"; return 1; }
}

# Files owned by root, directories 0755, and the files as expected.
package_contents() {
    local listing
    listing=$(dpkg-deb -c "$deb")
    ! grep -v ' root/root ' <<<"$listing" || return 1
    ! grep '^d' <<<"$listing" | grep -v '^drwxr-xr-x ' || return 1
    same "$expected_files" "$(awk '!/^d/ { sub(/^\.\//, "", $6); print $1, $6 }' <<<"$listing" | sort)"
}

tree_files() {
    same "$expected_files" "$(cd "$1" && find . ! -type d -printf '%M %P\n' | sort)"
}

# The tool from the tree runs, shows its usage without arguments and exits
# with 2; it finds the tree's libriduda.so.1 through its RUNPATH, which
# LD_LIBRARY_PATH overrides.
tool_runs() {
    local root=$1 output status=0 lib
    output=$("$root/usr/bin/meter-upgrade" </dev/null 2>&1) || status=$?
    same 2 "$status" && same Usage: "$(head -n 1 <<<"$output")" || return 1
    same "\$ORIGIN:\$ORIGIN/../lib/$multiarch" \
        "$(readelf -dW "$root/usr/bin/meter-upgrade" | sed -n 's/.*(RUNPATH).*\[\(.*\)\]/\1/p')" || return 1
    lib=$(ldd "$root/usr/bin/meter-upgrade" | awk '$1 == "libriduda.so.1" { print $3 }')
    same "$root/$libdir/libriduda.so.1" "$(realpath "$lib")" || return 1
    mkdir -p "$tmp/other" && cp "$root/$libdir/libriduda.so.1" "$tmp/other/"
    lib=$(LD_LIBRARY_PATH=$tmp/other ldd "$root/usr/bin/meter-upgrade" | awk '$1 == "libriduda.so.1" { print $3 }')
    same "$tmp/other/libriduda.so.1" "$lib"
}

# meter-info from the tree runs: without a meter it names the problem and
# shows its usage on standard error, exit status 2; it finds the same
# library through the same RUNPATH.
info_runs() {
    local root=$1 output status=0 lib
    output=$("$root/usr/bin/meter-info" </dev/null 2>&1 >/dev/null) || status=$?
    same 2 "$status" && same "meter-info: no meter given" "$(head -n 1 <<<"$output")" || return 1
    same "\$ORIGIN:\$ORIGIN/../lib/$multiarch" \
        "$(readelf -dW "$root/usr/bin/meter-info" | sed -n 's/.*(RUNPATH).*\[\(.*\)\]/\1/p')" || return 1
    lib=$(ldd "$root/usr/bin/meter-info" | awk '$1 == "libriduda.so.1" { print $3 }')
    same "$root/$libdir/libriduda.so.1" "$(realpath "$lib")"
}

# meter-info's page formats without a warning, has its sections, and lists
# each of its options and exit statuses.
info_man_page() {
    local page=$tmp/package/usr/share/man/man1/meter-info.1.gz source rendered items
    source=$(zcat "$page")
    same "" "$(groff -man -Tutf8 -ww -z <<<"$source" 2>&1)" || return 1
    rendered=$(MANWIDTH=80 man -P cat -l "$page") || return 1
    for section in NAME SYNOPSIS DESCRIPTION OPTIONS "EXIT STATUS" EXAMPLES "SEE ALSO"; do
        grep -qx "$section" <<<"$rendered" || { echo "no section $section"; return 1; }
    done
    items=$(awk 'tagged { print $2; tagged = 0 } /^\.TP/ { tagged = 1 }' <<<"$source" | sed 's/\\-/-/g')
    for item in --json -n --help 0 2 4 7; do
        grep -qx -- "$item" <<<"$items" || { echo "$item is not in the page"; return 1; }
    done
}

stripped() {
    local f
    for f in "$tmp/package/usr/bin/meter-upgrade" "$tmp/package/usr/bin/meter-info" "$tmp/package/$libdir/libriduda.so.1"; do
        ! readelf -SW "$f" | grep -F -e .debug_info -e .symtab || { echo "$f: not stripped"; return 1; }
    done
}

# The installed page formats without a warning, has every section, and lists
# every option of the usage text and every exit status of the tool.
man_page() {
    local page=$tmp/package/usr/share/man/man1/meter-upgrade.1.gz source rendered items options statuses
    source=$(zcat "$page")
    same "" "$(groff -man -Tutf8 -ww -z <<<"$source" 2>&1)" || return 1
    rendered=$(MANWIDTH=80 man -P cat -l "$page") || return 1
    for section in NAME SYNOPSIS DESCRIPTION OPTIONS "EXIT STATUS" FILES ENVIRONMENT EXAMPLES "SEE ALSO"; do
        grep -qx "$section" <<<"$rendered" || { echo "no section $section"; return 1; }
    done
    # The tags of the .TP items: "-t", "-n", ..., "0", "2", ...
    items=$(awk 'tagged { print $2; tagged = 0 } /^\.TP/ { tagged = 1 }' <<<"$source" | sed 's/^\\-/-/')
    options=$("$tmp/package/usr/bin/meter-upgrade" | sed -n 's/^ *\(\[ \)\{0,1\}\(-[a-zA-Z]\) .*/\2/p')
    statuses=$(sed -n 's/.*= \([0-9]*\),.*/\1/p' run/exit_status.h)
    [ -n "$options" ] && [ -n "$statuses" ] || { echo "no options or exit statuses found"; return 1; }
    for option in $options; do
        grep -qx -- "$option" <<<"$items" || { echo "option $option is not in the page"; return 1; }
    done
    for status in $statuses; do
        grep -qx -- "$status" <<<"$items" || { echo "exit status $status is not in the page"; return 1; }
    done
}

destdir_install() {
    DESTDIR=$tmp/destdir cmake --install "$dir" >/dev/null && tree_files "$tmp/destdir"
}

check "control fields" control_fields
check "package contents" package_contents
dpkg-deb -x "$deb" "$tmp/package"
check "unpacked files" tree_files "$tmp/package"
check "Depends" depends
check "stripped" stripped
check "unpacked tool runs" tool_runs "$tmp/package"
check "manual page" man_page
check "unpacked meter-info runs" info_runs "$tmp/package"
check "meter-info's manual page" info_man_page
check "cmake --install into DESTDIR" destdir_install
check "installed tool runs" tool_runs "$tmp/destdir"
check "installed meter-info runs" info_runs "$tmp/destdir"

echo "packaging: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
