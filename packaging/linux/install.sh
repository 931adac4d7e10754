#!/usr/bin/env bash
# Installs this Pemberlux package folder for the current user:
#   ~/.local/opt/pemberlux          the package (replaced as a whole)
#   ~/.local/bin/pemberlux          a link to its program
#   ~/.local/share/applications/    the menu entry, ~/.local/share/icons/ its icon
#   ~/.local/share/man/, bash-completion/, fish/, zsh/site-functions/
#                                   the manual page and the completions
#   ~/.config/systemd/user/         pemberlux.service, for machines without a desktop
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
dest=${PEMBERLUX_INSTALL_DIR:-$HOME/.local/opt/pemberlux}
data=${XDG_DATA_HOME:-$HOME/.local/share}
config=${XDG_CONFIG_HOME:-$HOME/.config}

if [ "$here" != "$dest" ]; then
  mkdir -p "$(dirname "$dest")"
  rm -rf "$dest.new"
  cp -R "$here" "$dest.new"
  rm -rf "$dest"
  mv "$dest.new" "$dest"
fi

mkdir -p "$HOME/.local/bin" "$data/applications" "$data/icons/hicolor/scalable/apps" \
  "$config/systemd/user"
ln -sfn "$dest/bin/pemberlux" "$HOME/.local/bin/pemberlux"
cp "$dest/share/icons/hicolor/scalable/apps/pemberlux.svg" "$data/icons/hicolor/scalable/apps/"
# The menu entry names the program by its absolute path (quoted for the Exec key).
exec_path=$(printf '%s' "$dest/bin/pemberlux" | sed -e 's/[\\"`$]/\\&/g' -e 's/\\/\\\\/g' -e 's/%/%%/g')
while IFS= read -r line; do
  case "$line" in
    Exec=*) printf 'Exec="%s"\n' "$exec_path" ;;
    *) printf '%s\n' "$line" ;;
  esac
done <"$dest/share/applications/com.pemberlux.agent.desktop" \
  >"$data/applications/com.pemberlux.agent.desktop"
cp "$dest/lib/systemd/user/pemberlux.service" "$config/systemd/user/pemberlux.service"
# man finds ~/.local/share/man through ~/.local/bin on PATH; bash-completion
# and fish look under the data home; zsh needs the folder in its fpath.
while read -r from to; do
  mkdir -p "$(dirname "$data/$to")"
  cp "$dest/share/$from" "$data/$to"
done <<'FILES'
man/man1/pemberlux.1 man/man1/pemberlux.1
bash-completion/completions/pemberlux bash-completion/completions/pemberlux
fish/vendor_completions.d/pemberlux.fish fish/vendor_completions.d/pemberlux.fish
zsh/vendor-completions/_pemberlux zsh/site-functions/_pemberlux
FILES

echo "Pemberlux $(cat "$dest/share/pemberlux/.pemberlux/VERSION") installed in $dest"
case ":$PATH:" in
  *":$HOME/.local/bin:"*) ;;
  *) echo "Add ~/.local/bin to your PATH to run 'pemberlux' from a terminal." ;;
esac
