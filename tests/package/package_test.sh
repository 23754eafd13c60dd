#!/usr/bin/env bash
# The Debian package: packs the tree already built in BUILD_DIR (scripts/package without a
# rebuild), then checks what dpkg-deb shows of it, lints it and verifies the systemd unit.
# Installs, removes and purges it on this machine only as root with RANVEL_PACKAGE_INSTALL=1
# (CI sets it), since that adds a system user and directories to the machine.
#   tests/package/package_test.sh BUILD_DIR
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:?usage: package_test.sh BUILD_DIR}" && pwd)
cd "$root"

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# The consoles are part of the package; scripts/test builds them before the CTest suites.
if [ ! -f web/user/dist/index.html ] || [ ! -f web/admin/dist/index.html ]; then
  scripts/web build >/dev/null
fi
deb=$(RANVEL_BUILD_DIR="$build" RANVEL_PACKAGE_SKIP_BUILD=1 scripts/package | tail -n 1)
echo "package: $deb"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# --- control fields ---
info=$(dpkg-deb --info "$deb")
echo "$info"
field() { dpkg-deb --field "$deb" "$1"; }
[ "$(field Package)" = ranvel ] || fail "Package field"
[ "$(field Architecture)" = amd64 ] || fail "Architecture field"
depends=$(field Depends)
for want in adduser python3 python3-paho-mqtt libc6 libmariadb3 libyaml-cpp0.7 libcurl4 libssl3 libzip4 \
            libxlsxwriter4 libpugixml1v5 libstdc++6; do
  echo "$depends" | tr ',' '\n' | sed 's/^ *//; s/ .*//' | grep -qx "$want" || fail "Depends lacks $want: $depends"
done
recommends=$(field Recommends)
for want in mariadb-server mosquitto; do
  echo "$recommends" | grep -qw "$want" || fail "Recommends lacks $want: $recommends"
done
for f in conffiles postinst prerm postrm md5sums; do
  echo "$info" | grep -qE "^ +[0-9]+ bytes, +[0-9]+ lines +\*? *$f( |$)" || fail "control member $f missing"
done
dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./conffiles | grep -qx /etc/ranvel/ranvel.yaml || fail "conffiles"

# --- files ---
# Into files, not pipes: grep -q stopping early would make a long writer fail under pipefail.
dpkg-deb --contents "$deb" > "$tmp/contents"
awk '{print $6}' "$tmp/contents" > "$tmp/paths"
has() { grep -qx "$1" "$tmp/paths" || fail "package lacks $1"; }
for p in ./usr/bin/ranvel ./usr/share/ranvel/web/index.html ./usr/share/ranvel/admin/index.html \
         ./usr/share/ranvel/mqttclient.py ./etc/ranvel/ranvel.yaml ./lib/systemd/system/ranvel.service \
         ./usr/share/doc/ranvel/copyright ./usr/share/doc/ranvel/changelog.gz ./usr/share/man/man1/ranvel.1.gz; do
  has "$p"
done
# Data and logs are made by postinst, never shipped.
if grep -qE '^\./var/' "$tmp/paths"; then fail "package ships files under /var"; fi
if awk '{print $2}' "$tmp/contents" | grep -vx 'root/root' >/dev/null; then fail "a file not owned by root"; fi
grep -E ' \./usr/bin/ranvel$' "$tmp/contents" | grep -q '^-rwxr-xr-x' || fail "ranvel not 0755"

dpkg-deb -x "$deb" "$tmp/x"
"$tmp/x/usr/bin/ranvel" -version | grep -qE '^V[0-9]+\.[0-9a-z]+/main$' || fail "ranvel -version"
cmp -s tools/mqttclient.py "$tmp/x/usr/share/ranvel/mqttclient.py" || fail "mqttclient.py differs"
conf=$tmp/x/etc/ranvel/ranvel.yaml
# No password in the shipped configuration; its paths point into the package's directories.
for key in db_pass pass; do
  grep -qE "^ *$key: \"\"$" "$conf" || fail "$key is not empty in the configuration"
done
sed -e 's/^ *#.*//; s/ # .*//' "$conf" | grep -oE '/[a-z][^ "]*' | while read -r p; do
  case "$p" in
    /var/lib/ranvel|/var/lib/ranvel/*|/var/log/ranvel|/usr/share/ranvel/*|/api/resource/) ;;
    *) fail "configuration path outside the package's directories: $p" ;;
  esac
done
# The binary reads the shipped configuration (it stops at the database, which is not there).
sed -e 's#/var/lib/ranvel#'"$tmp"'/data#g; s#/var/log/ranvel#'"$tmp"'/logs#g' \
    -e 's#^db_host: .*#db_host: "127.0.0.1"#; s#^port: .*#port: 0#' "$conf" > "$tmp/ranvel.yaml"
set +e
out=$(cd "$tmp" && timeout 60 "$tmp/x/usr/bin/ranvel" -conf "$tmp/ranvel.yaml" 2>&1)
rc=$?
set -e
[ "$rc" = 1 ] || fail "ranvel with the shipped configuration: exit $rc: $out"
# It made the data directories the configuration names and logged the database failure there.
for d in data/media data/download data/dfs data/sensor; do
  [ -d "$tmp/$d" ] || fail "ranvel did not create $d from the shipped configuration"
done
grep -rqi "access denied\|can't connect" "$tmp/logs" || fail "no database failure in the log of the shipped configuration"

# --- lintian: no errors; the accepted warnings are listed in the report ---
lint=$(lintian --fail-on error --tag-display-limit 0 "$deb" 2>&1) || { echo "$lint"; fail "lintian reports errors"; }
echo "lintian:"
echo "${lint:-  (nothing to report)}"

# --- the unit ---
# systemd-analyze checks that ExecStart names an executable: verify a copy whose ExecStart
# names the packaged binary, with the rest of the unit as shipped.
sed "s#^ExecStart=/usr/bin/ranvel #ExecStart=$tmp/x/usr/bin/ranvel #" "$tmp/x/lib/systemd/system/ranvel.service" \
  > "$tmp/ranvel.service"
verify=$(SYSTEMD_LOG_LEVEL=notice systemd-analyze verify --man=no "$tmp/ranvel.service" 2>&1) || {
  echo "$verify"
  fail "systemd-analyze verify"
}
if echo "$verify" | grep -v 'Failed to connect\|cannot be accessed\|not running' | grep -q 'ranvel.service'; then
  echo "$verify"
  fail "systemd-analyze reports on the unit"
fi
unit=$tmp/x/lib/systemd/system/ranvel.service
for line in "Type=simple" "User=ranvel" "Restart=on-failure" "ExecStart=/usr/bin/ranvel -conf /etc/ranvel/ranvel.yaml" \
            "ProtectSystem=strict" "ReadWritePaths=/var/lib/ranvel /var/log/ranvel" "ProtectHome=yes" "PrivateTmp=yes" \
            "NoNewPrivileges=yes" "CapabilityBoundingSet=CAP_NET_BIND_SERVICE"; do
  grep -qx "$line" "$unit" || fail "unit lacks $line"
done

# --- install, remove, purge on this machine ---
if [ "$(id -u)" = 0 ] && [ "${RANVEL_PACKAGE_INSTALL:-0}" = 1 ]; then
  if dpkg-query -W -f='${Status}' ranvel 2>/dev/null | grep -q installed; then
    fail "ranvel is installed on this machine already; not touching it"
  fi
  cp "$deb" "$tmp/"
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "$tmp/$(basename "$deb")" >/dev/null
  /usr/bin/ranvel -version | grep -qE '^V[0-9]+' || fail "installed ranvel -version"
  getent passwd ranvel >/dev/null || fail "no user ranvel"
  for d in /var/lib/ranvel /var/lib/ranvel/media /var/log/ranvel; do
    [ "$(stat -c %U "$d")" = ranvel ] || fail "$d not owned by ranvel"
  done
  [ "$(stat -c %a:%G /etc/ranvel/ranvel.yaml)" = 640:ranvel ] || fail "configuration mode"
  [ "$(readlink /etc/ranvel/mqttclient.py)" = /usr/share/ranvel/mqttclient.py ] || fail "mqttclient.py link"
  echo "kept" > /var/lib/ranvel/media/marker
  dpkg -r ranvel >/dev/null
  [ -f /var/lib/ranvel/media/marker ] || fail "dpkg -r removed the data"
  [ -d /var/log/ranvel ] || fail "dpkg -r removed the logs"
  [ -f /etc/ranvel/ranvel.yaml ] || fail "dpkg -r removed the configuration"
  [ ! -e /usr/bin/ranvel ] || fail "dpkg -r left the binary"
  dpkg -P ranvel >/dev/null
  [ ! -e /var/lib/ranvel ] || fail "dpkg -P kept /var/lib/ranvel"
  [ ! -e /var/log/ranvel ] || fail "dpkg -P kept /var/log/ranvel"
  [ ! -e /etc/ranvel ] || fail "dpkg -P kept /etc/ranvel"
  echo "installed, removed (data kept) and purged (data gone)"
else
  echo "install round skipped (needs root and RANVEL_PACKAGE_INSTALL=1)"
fi
echo "package test passed"
