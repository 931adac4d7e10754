#!/usr/bin/env bash
# The Debian package as a user and a Debian maintainer meet it: built from a
# release build; lintian, desktop-file-validate and appstreamcli agree with
# it; then, in a throwaway Debian 12 root, apt installs it with its
# dependencies but without the desktop's (no GTK, no WebKit), the program
# answers, a headless agent tracks a save, the manual page and the bash
# completion work, the self-update leaves dpkg's files alone, the next
# version installs over it keeping the user's data and autostart entry, and
# removing and purging it leave nothing of it behind.
#
# The base root (mmdebstrap, --variant=apt, from the Debian mirror this
# machine's apt uses) and the packages apt fetches into it are cached under
# PEMBERLUX_DEB_CACHE (default /var/cache/pemberlux-tests), the root anew
# each week. Runs as root (through sudo otherwise). BUILD_DIR names an
# existing release build to package.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
if [ "$(id -u)" -ne 0 ]; then
  exec sudo --preserve-env=BUILD_DIR,PEMBERLUX_DEB_CACHE "$0" "$@"
fi
export LC_ALL=C.UTF-8

step() { printf '== %s\n' "$*"; }
fail() {
  printf 'FAIL: %s\n' "$*" >&2
  exit 1
}

work=$(mktemp -d /var/tmp/pemberlux-deb.XXXXXX)
chroot_dir=$work/root
server_pid=
# Everything mounted below the root goes, deepest first, before the folder.
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null
  # A check that failed may leave its agent running in the root.
  local p m
  for p in /proc/[0-9]*; do
    [ "$(readlink "$p/root" 2>/dev/null)" = "$chroot_dir" ] && kill -9 "${p#/proc/}" 2>/dev/null
  done
  sleep 0.5
  for m in $(findmnt -rn -o TARGET | grep -F "$chroot_dir/" | sort -r); do
    umount "$m" || umount -l "$m"
  done
  if findmnt -rn -o TARGET | grep -qF "$chroot_dir/"; then
    echo "deb_test: mounts left below $chroot_dir" >&2
  else
    rm -rf "$work"
  fi
}
trap cleanup EXIT

# ---- The package and its static checks ----

step "building the package"
deb=$("$root/scripts/package" "$work/dist")
version=$(tr -d '[:space:]' <"$root/.pemberlux/VERSION")
[ "$(basename "$deb")" = "pemberlux_${version}_amd64.deb" ] || fail "package named $(basename "$deb")"

step "lintian"
# Every warning that remains is overridden in the package, with its reason.
lintian --fail-on error,warning --info "$deb" || fail "lintian"

step "contents"
x=$work/contents
dpkg-deb -x "$deb" "$x"
for path in \
  usr/bin/pemberlux usr/lib/pemberlux/pemberlux-net usr/lib/pemberlux/pemberlux-gtk.so \
  usr/share/pemberlux/settings_panel.html usr/share/pemberlux/.pemberlux/VERSION \
  usr/share/pemberlux/.pemberlux/PACKAGE_MANAGER usr/share/lintian/overrides/pemberlux \
  usr/share/applications/com.pemberlux.agent.desktop \
  usr/share/icons/hicolor/scalable/apps/pemberlux.svg \
  usr/share/metainfo/com.pemberlux.agent.metainfo.xml \
  usr/lib/systemd/user/pemberlux.service \
  usr/share/gnome-shell/extensions/pemberlux-focus@pemberlux.com/metadata.json \
  usr/share/gnome-shell/extensions/pemberlux-focus@pemberlux.com/extension.js \
  usr/share/kwin/scripts/pemberlux-focus/metadata.json \
  usr/share/kwin/scripts/pemberlux-focus/contents/code/main.js \
  usr/share/man/man1/pemberlux.1.gz \
  usr/share/bash-completion/completions/pemberlux \
  usr/share/zsh/vendor-completions/_pemberlux \
  usr/share/fish/vendor_completions.d/pemberlux.fish \
  usr/share/doc/pemberlux/copyright usr/share/doc/pemberlux/changelog.gz; do
  [ -f "$x/$path" ] || fail "the package has no /$path"
done
[ ! -e "$x/usr/install.sh" ] || fail "the tar's installer is in the package"
grep -qx 'ExecStart=/usr/bin/pemberlux' "$x/usr/lib/systemd/user/pemberlux.service" ||
  fail "the user unit does not start /usr/bin/pemberlux"
# Debian 12's GNOME Shell is 43: the extension in the form it loads.
grep -q '"43"' "$x/usr/share/gnome-shell/extensions/pemberlux-focus@pemberlux.com/metadata.json" ||
  fail "the system extension is not the form GNOME Shell 43 loads"
desktop-file-validate "$x/usr/share/applications/com.pemberlux.agent.desktop" || fail "desktop file"
appstreamcli validate --no-net "$x/usr/share/metainfo/com.pemberlux.agent.metainfo.xml" ||
  fail "AppStream metadata"
depends=$(dpkg-deb -f "$deb" Depends)
recommends=$(dpkg-deb -f "$deb" Recommends)
echo "Depends: $depends"
echo "Recommends: $recommends"
for lib in libc6 libsqlite3-0 libcurl4 libssl3 libarchive13; do
  grep -qE "(^|, )$lib( |,|$)" <<<"$depends" || fail "Depends lacks $lib"
done
grep -qiE 'gtk|webkit' <<<"$depends" && fail "Depends names the desktop's libraries"
for lib in libgtk-3-0 libwebkit2gtk-4.1-0; do
  grep -qE "(^|, )$lib( |,|$)" <<<"$recommends" || fail "Recommends lacks $lib"
done

# ---- The base root, cached ----

# scripts/test may have started making it already, while the build ran.
step "the base root"
base=$("$root/tests/packaging/debian-root")
cache=${PEMBERLUX_DEB_CACHE:-/var/cache/pemberlux-tests}

step "unpacking the base root"
mkdir "$chroot_dir"
tar -xf "$base" -C "$chroot_dir"
# The root's own device nodes (from the tarball) serve; the machine's /dev
# stays out.
mount -t proc proc "$chroot_dir/proc"
mount -t tmpfs tmpfs "$chroot_dir/tmp"
# Packages fetched once stay for the next run.
mount --bind "$cache/archives" "$chroot_dir/var/cache/apt/archives"
cp /etc/resolv.conf "$chroot_dir/etc/resolv.conf"
in_root() { chroot "$chroot_dir" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin \
  LC_ALL=C.UTF-8 DEBIAN_FRONTEND=noninteractive "$@"; }

# The next version: the same package under a higher version.
next=$version.1
rebuild=$work/next
dpkg-deb -R "$deb" "$rebuild"
sed -i "s/^Version: .*/Version: $next/" "$rebuild/DEBIAN/control"
printf '%s\n' "$next" >"$rebuild/usr/share/pemberlux/.pemberlux/VERSION"
(cd "$rebuild" && find usr -type f -print0 | LC_ALL=C sort -z | xargs -0 md5sum) >"$rebuild/DEBIAN/md5sums"
cp "$deb" "$chroot_dir/tmp/"
dpkg-deb --root-owner-group --build "$rebuild" "$chroot_dir/tmp/pemberlux_${next}_amd64.deb" >/dev/null
dpkg-deb -c "$deb" | awk '{ print substr($6, 2) }' | grep -v '/$' >"$chroot_dir/tmp/own-files"

# An update host on loopback offering a newer version.
mkdir "$work/host"
printf '{"version": "99.0.0", "url": "http://127.0.0.1/none.tar.gz", "sha256": "%s", "signature": "c2ln"}\n' \
  "$(printf '%064d' 0)" >"$work/host/latest.json"
python3 -u -m http.server --bind 127.0.0.1 --directory "$work/host" 0 >"$work/host.log" 2>&1 &
server_pid=$!
for _ in $(seq 50); do
  port=$(sed -n 's/.*port \([0-9]*\).*/\1/p' "$work/host.log" | head -1)
  [ -n "$port" ] && break
  sleep 0.1
done
[ -n "$port" ] || fail "the update host did not start"

step "inside Debian 12"
cat >"$chroot_dir/tmp/check.sh" <<'EOF'
set -euo pipefail
version=$1 next=$2 port=$3
export HOME=/tmp/home
fail() { printf 'FAIL: %s\n' "$*" >&2; exit 1; }
step() { printf '== %s\n' "$*"; }
tree() {
  find / -xdev \( -path /proc -o -path /dev -o -path /tmp -o -path /var/cache -o -path /var/lib \
    -o -path /var/log -o -path /run -o -path /root -o -path /etc/ld.so.cache \) -prune -o -print |
    sort
}
tree >/tmp/tree-before

step "installing without the desktop's packages"
# On a desktop apt brings them, from Recommends.
simulated=$(apt-get install -s "/tmp/pemberlux_${version}_amd64.deb")
grep -q '^Inst libwebkit2gtk-4.1-0 ' <<<"$simulated" || fail "a default install would not bring WebKitGTK"
# The cached lists may name versions the archive has replaced since: then
# they are read again.
apt_install() {
  apt-get install -y -q --no-install-recommends "$1" >/tmp/apt.log 2>&1 ||
    { apt-get update -q >/dev/null && apt-get install -y -q --no-install-recommends "$1" >/tmp/apt.log 2>&1; } ||
    { cat /tmp/apt.log; fail "apt-get install $1"; }
}
apt_install "/tmp/pemberlux_${version}_amd64.deb"
dpkg -l | awk '$1 == "ii" { print $2 }' | grep -E '^lib(gtk-3|webkit2gtk)' && fail "GTK or WebKit came along"

[ "$(pemberlux --version)" = "$version" ] || fail "pemberlux --version"
mkdir -p "$HOME/code/api/.git"
pemberlux status >/tmp/status.txt || fail "pemberlux status"
pemberlux folders add "$HOME/code" >/dev/null

step "a headless agent tracks a save"
# The user is logged in on a terminal and types there, as over SSH: the
# probes read that from the login records and the terminal's last use.
printf '[7] [%05d] [c0  ] [root    ] [console     ] [                    ] [0.0.0.0        ] [%s]\n' \
  $$ "$(date -u +%Y-%m-%dT%H:%M:%S,000000+00:00)" | utmpdump -r -o /run/utmp 2>/dev/null
touch -a /dev/console
pemberlux --headless >/tmp/agent.out 2>&1 &
agent=$!
for _ in $(seq 100); do
  grep -q "Agent running — watching" "$HOME/.pemberlux/agent.log" 2>/dev/null && break
  sleep 0.2
done
grep -q "Agent running — watching" "$HOME/.pemberlux/agent.log" || { cat /tmp/agent.out; fail "agent start"; }
echo 'print(1)' >"$HOME/code/api/main.py"
project=
for _ in $(seq 100); do
  project=$(pemberlux status --format '{project}')
  [ "$project" = api ] && break
  sleep 0.2
done
[ "$project" = api ] || { cat "$HOME/.pemberlux/agent.log"; fail "the save was not tracked ($project)"; }
kill -TERM "$agent"
wait "$agent" || fail "the agent did not end in order"
grep -q "Pemberlux agent stopped" "$HOME/.pemberlux/agent.log" || fail "agent stop"
pemberlux report --json | grep '"api"' >/dev/null || fail "the session is not in the report"

step "manual page and completion"
[ "$(man -w pemberlux)" = /usr/share/man/man1/pemberlux.1.gz ] || fail "man -w"
man -P cat pemberlux 2>/dev/null | grep 'desktop-setup' >/dev/null || fail "man pemberlux"
offered=$(bash -c 'source /usr/share/bash-completion/bash_completion
  __load_completion pemberlux || exit 1
  COMP_WORDS=(pemberlux folders e); COMP_CWORD=2; _pemberlux; echo "${COMPREPLY[*]}"')
[ "$offered" = "enable" ] || fail "bash completion offered '$offered'"

step "the self-update leaves dpkg's files alone"
set +e
update=$(DASHBOARD_URL=http://127.0.0.1:$port pemberlux update install 2>&1)
status=$?
set -e
[ $status -eq 1 ] || fail "update install exited $status: $update"
grep -qF "installed with the system's package manager" <<<"$update" || fail "update install said: $update"
[ -z "$(dpkg --verify pemberlux)" ] || fail "files of the package changed"

step "the next version over it"
pemberlux autostart on >/dev/null
apt_install "/tmp/pemberlux_${next}_amd64.deb"
[ "$(pemberlux --version)" = "$next" ] || fail "version after the upgrade"
[ "$(pemberlux autostart status)" = "Launch at login: on" ] || fail "autostart after the upgrade"
exec_line=$(grep '^Exec=' "$HOME/.config/autostart/com.pemberlux.agent.desktop")
program=$(sed -e 's/^Exec=//' -e 's/^"//' -e 's/".*//' <<<"$exec_line")
[ -x "$program" ] && [ "$("$program" --version)" = "$next" ] || fail "autostart runs $exec_line"
pemberlux report --json | grep '"api"' >/dev/null || fail "the user's data after the upgrade"

step "remove and purge"
apt-get remove -y -q pemberlux >/dev/null 2>&1
while read -r f; do
  [ -e "$f" ] && [ ! -d "$f" ] && fail "$f is left after remove"
done </tmp/own-files
[ -f "$HOME/.pemberlux/events.db" ] || fail "remove took the user's data"
# With no configuration files, dpkg forgets the package on remove already.
dpkg --purge pemberlux >/dev/null 2>&1
apt-get autoremove -y -q --purge >/dev/null
dpkg -s pemberlux >/dev/null 2>&1 && fail "dpkg still knows pemberlux"
tree >/tmp/tree-after
if ! diff /tmp/tree-before /tmp/tree-after >/tmp/tree-diff; then
  cat /tmp/tree-diff
  fail "files left behind after purge"
fi
echo "all checks passed"
EOF
in_root bash /tmp/check.sh "$version" "$next" "$port" || fail "inside Debian 12"
