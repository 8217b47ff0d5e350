#!/usr/bin/env bash
# Builds svel's Debian package from a build folder (cpack -G DEB), unpacks it
# into a temporary root with dpkg -x and checks its files and its control file.
# Usage: package_test.sh BUILD_DIR
set -euo pipefail

build=${1:?build folder}
work=$(mktemp -d /tmp/svel-package-test-XXXXXX)
trap 'rm -rf "$work"' EXIT
failed=0
passed=0
check() {  # check "what" command...
  local what=$1
  shift
  if "$@" >/dev/null 2>&1; then
    passed=$((passed + 1))
  else
    echo "FAILED: $what" >&2
    failed=$((failed + 1))
  fi
}

for tool in cpack dpkg-deb dpkg-shlibdeps; do
  command -v "$tool" >/dev/null || { echo "FAILED: $tool is missing (scripts/install-deps installs dpkg-dev)" >&2; exit 1; }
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
check "the unit is Type=simple" grep -qx 'Type=simple' "$unit"
check "the unit restarts on failure" grep -qx 'Restart=on-failure' "$unit"
check "the unit's pid file is under /run/svel" grep -qx 'PIDFile=/run/svel/svel.pid' "$unit"
check "the example configuration is in /etc/svel" test -f "$root/etc/svel/svel.json.example"
check "nothing outside /usr and /etc" test -z "$(cd "$root" && find . -mindepth 1 -maxdepth 1 ! -name usr ! -name etc)"
check "no build paths in the package" test -z "$(cd "$root" && find . -path '*_CPack_Packages*')"

check "the example configuration is a conffile" grep -qx /etc/svel/svel.json.example <(dpkg-deb -I "$deb" conffiles)
check "package name" test "$(dpkg-deb -f "$deb" Package)" = svel
check "package version" test -n "$(dpkg-deb -f "$deb" Version)"
depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
for library in libc6 libstdc++6 libsqlite3-0 libzmq5 libjsoncpp25 libcurl4; do
  check "Depends lists $library" grep -q "\b$library\b" <<<"$depends"
done
# A library of the build itself, found by dpkg-shlibdeps from the binaries.
check "Depends lists a Boost library" grep -q "libboost" <<<"$depends"

# cmake --install: the unit names the binary under the prefix chosen at install time.
staged="$work/staged"
DESTDIR="$staged" cmake --install "$build" --prefix /opt/svel >"$work/install.log" 2>&1
check "cmake --install puts svel under the prefix" test -x "$staged/opt/svel/bin/svel"
check "cmake --install puts the unit under the prefix" \
  grep -qx 'ExecStart=/opt/svel/bin/svel -c /etc/svel/svel.json' "$staged/opt/svel/lib/systemd/system/svel.service"
check "cmake --install puts the example configuration in /etc/svel" test -f "$staged/etc/svel/svel.json.example"

echo "package test: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
