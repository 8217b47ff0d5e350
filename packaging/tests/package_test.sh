#!/usr/bin/env bash
# Builds svel's Debian package from a build folder (cpack -G DEB), unpacks it
# into a temporary root with dpkg -x and checks its files, its control file and
# maintainer scripts, that lintian finds nothing to warn about, and that
# systemd accepts the unit and rates its sandbox at an exposure of 2.0 or less.
# Usage: package_test.sh BUILD_DIR
set -euo pipefail

build=${1:?build folder}
work=$(mktemp -d /tmp/svel-package-test-XXXXXX)
trap 'rm -rf "$work"' EXIT
# shellcheck source=packaging/tests/checks.sh
source "$(dirname "$0")/checks.sh"

for tool in cpack dpkg-deb dpkg-shlibdeps lintian systemd-analyze; do
  command -v "$tool" >/dev/null || { echo "FAILED: $tool is missing (scripts/install-deps installs it)" >&2; exit 1; }
done

if ! cpack --config "$build/CPackConfig.cmake" -G DEB -B "$work/out" >"$work/cpack.log" 2>&1; then
  cat "$work/cpack.log" >&2
  echo "FAILED: cpack -G DEB" >&2
  exit 1
fi
debs=("$work"/out/svel_*.deb)
[ -f "${debs[0]}" ] || { cat "$work/cpack.log" >&2; echo "FAILED: no svel_*.deb" >&2; exit 1; }
deb=${debs[0]}
root="$work/root"
dpkg -x "$deb" "$root"

check "usr/bin/svel is an executable" test -x "$root/usr/bin/svel"
check "usr/bin/svel-map is an executable" test -x "$root/usr/bin/svel-map"
check "the unpacked svel-map runs" "$root/usr/bin/svel-map" --help
unit="$root/usr/lib/systemd/system/svel.service"
check "the systemd unit is installed" test -f "$unit"
check "the unit starts the packaged binary with /etc/svel/svel.json" grep -qx 'ExecStart=/usr/bin/svel -c /etc/svel/svel.json' "$unit"
for line in Type=notify NotifyAccess=main TimeoutStartSec=infinity WatchdogSec=30s Restart=on-failure User=svel \
  RuntimeDirectory=svel StateDirectory=svel ProtectSystem=strict; do
  check "the unit says $line" grep -qx "$line" "$unit"
done
check "the unit names no pid file (Type=notify knows svel's pid)" test -z "$(grep '^PIDFile=' "$unit")"
check "the example configuration is in /etc/svel" test -f "$root/etc/svel/svel.json.example"
check "nothing outside /usr and /etc" test -z "$(cd "$root" && find . -mindepth 1 -maxdepth 1 ! -name usr ! -name etc)"
check "no build paths in the package" test -z "$(cd "$root" && find . -path '*_CPack_Packages*')"

check "the manual page svel(8) is installed" test -s "$root/usr/share/man/man8/svel.8.gz"
check "the manual page svel-map(1) is installed" test -s "$root/usr/share/man/man1/svel-map.1.gz"
check "svel(8) documents the metrics section" grep -q '^\.SH METRICS' <(zcat "$root/usr/share/man/man8/svel.8.gz")
check "svel-map(1) documents every option of --help" bash -c '
  page=$(zcat "$1/usr/share/man/man1/svel-map.1.gz" | sed "s/\\\\-/-/g")
  for option in $("$1/usr/bin/svel-map" --help | grep -o -- "--[a-z-]*" | sort -u); do
    grep -qF -- "$option" <<<"$page" || exit 1
  done' _ "$root"
doc="$root/usr/share/doc/svel"
check "the copyright file is machine-readable" grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' "$doc/copyright"
check "the changelog is compressed without a name or time stamp" bash -c 'gzip -t "$1" && test "$(od -An -tx1 -j3 -N5 "$1" | tr -d " ")" = 0000000000' _ "$doc/changelog.gz"
check "the newest changelog entry is this version" \
  test "$(zcat "$doc/changelog.gz" | sed -n '1s/^svel (\([^)]*\)).*/\1/p')" = "$(dpkg-deb -f "$deb" Version)"
check "the lintian overrides are shipped" test -s "$root/usr/share/lintian/overrides/svel"

control="$work/control"
dpkg-deb -e "$deb" "$control"
for script in postinst prerm postrm; do
  check "the package's $script is packaging/debian/$script" cmp "$control/$script" "$(dirname "$0")/../debian/$script"
  check "the $script is executable" test -x "$control/$script"
done

check "the example configuration is a conffile" grep -qx /etc/svel/svel.json.example <(dpkg-deb -I "$deb" conffiles)
check "package name" test "$(dpkg-deb -f "$deb" Package)" = svel
check "package version" test -n "$(dpkg-deb -f "$deb" Version)"
depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
for library in adduser libc6 libstdc++6 libsqlite3-0 libzmq5 libjsoncpp25 libcurl4; do
  check "Depends lists $library" grep -q "\b$library\b" <<<"$depends"
done
# A library of the build itself, found by dpkg-shlibdeps from the binaries.
check "Depends lists a Boost library" grep -q "libboost" <<<"$depends"

# lintian as Debian's archive runs it: nothing but overrides with a reason.
lintian "$deb" >"$work/lintian.txt" 2>&1 || true
echo "lintian: $(grep -c '^[EW]: ' "$work/lintian.txt" || true) errors and warnings"
if grep -q '^[EW]: ' "$work/lintian.txt"; then
  cat "$work/lintian.txt" >&2
fi
check "lintian reports no error and no warning" test -z "$(grep '^[EW]: ' "$work/lintian.txt")"

# systemd accepts the unit as packaged: verify wants the binary where
# ExecStart= names it and man:svel(8) found, here in the unpacked package.
mkdir "$work/verify"
sed "s|/usr/bin/svel|$root/usr/bin/svel|" "$unit" >"$work/verify/svel.service"
if ! MANPATH="$root/usr/share/man" systemd-analyze verify "$work/verify/svel.service" >"$work/verify.log" 2>&1; then
  cat "$work/verify.log" >&2
  check "systemd-analyze verify accepts the unit" false
else
  check "systemd-analyze verify accepts the unit" true
fi
exposure=$(systemd-analyze security --offline=yes "$unit" 2>/dev/null | sed -n 's/.*Overall exposure level for svel.service: \([0-9.]*\).*/\1/p')
echo "systemd-analyze security: exposure ${exposure:-unknown}"
check "the unit's exposure is 2.0 or less (got ${exposure:-none})" awk -v e="${exposure:-99}" 'BEGIN {exit !(e <= 2.0)}'

# cmake --install: the unit names the binary under the prefix chosen at install time.
staged="$work/staged"
DESTDIR="$staged" cmake --install "$build" --prefix /opt/svel >"$work/install.log" 2>&1
check "cmake --install puts svel under the prefix" test -x "$staged/opt/svel/bin/svel"
check "cmake --install puts the unit under the prefix" \
  grep -qx 'ExecStart=/opt/svel/bin/svel -c /etc/svel/svel.json' "$staged/opt/svel/lib/systemd/system/svel.service"
check "cmake --install puts the example configuration in /etc/svel" test -f "$staged/etc/svel/svel.json.example"

echo "package test: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
