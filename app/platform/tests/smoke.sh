#!/usr/bin/env bash
# Display smoke test of the program, run inside a virtual display and a private session bus:
#   scripts/with-xvfb dbus-run-session -- smoke.sh PROGRAM
# Starts the program on fresh folders, reads its tray menu over D-Bus, checks that a second
# launch hands over and ends with 0, clicks "quit" and expects exit code 0, with the tray's
# images removed.
set -euo pipefail
program="$1"
work="$(mktemp -d)"
trap 'kill "$pid" 2>/dev/null || true; rm -rf "$work"' EXIT
export HOME="$work/home" XDG_RUNTIME_DIR="$work/run" XDG_CONFIG_HOME="$work/home/.config"
export XDG_DATA_HOME="$work/home/.local/share" XDG_STATE_HOME="$work/home/.local/state" NO_COLOR=1
mkdir -p "$HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=0}"

"$program" >"$work/out.txt" 2>&1 &
pid=$!

menu_path=/org/ayatana/NotificationItem/quebec_zorvik_fichiers/Menu
owner=""
for _ in $(seq 1 100); do
  for name in $(gdbus call --session --dest org.freedesktop.DBus --object-path / \
      --method org.freedesktop.DBus.ListNames | grep -o "':1\.[0-9]*'" | tr -d "'"); do
    if gdbus introspect --session --dest "$name" --object-path "$menu_path" 2>/dev/null | grep -q com.canonical.dbusmenu; then
      owner="$name"
      break 2
    fi
  done
  kill -0 "$pid" 2>/dev/null || { cat "$work/out.txt"; echo "le programme s'est arrêté"; exit 1; }
  sleep 0.2
done
[ -n "$owner" ] || { cat "$work/out.txt"; echo "menu introuvable"; exit 1; }

# The status line reads "Démarrage…" until the session restore ends; on fresh folders nobody is
# signed in, and the tray then says so.
for _ in $(seq 1 100); do
  layout="$(gdbus call --session --dest "$owner" --object-path "$menu_path" \
    --method com.canonical.dbusmenu.GetLayout 0 "@i -1" "@as ['label', 'enabled']")"
  grep -q "Démarrage…" <<<"$layout" || break
  sleep 0.1
done
for label in "Déconnecté — reconnexion requise" "Ouvrir le dossier Zorvik Fichiers" "Réglages…" "Quitter Zorvik Fichiers"; do
  grep -q "$label" <<<"$layout" || { echo "entrée absente : $label"; echo "$layout"; exit 1; }
done
[ -f "$XDG_CONFIG_HOME/autostart/quebec.zorvik.fichiers.desktop" ] || { echo "lancement au démarrage absent"; exit 1; }
ls "$XDG_STATE_HOME/quebec.zorvik.fichiers/logs/" | grep -q '^zorvik-fichiers\.log\.[0-9-]*$' || { echo "journal absent"; exit 1; }

# The tray's images are in a folder of the process's own.
icons="$XDG_RUNTIME_DIR/quebec.zorvik.fichiers/icons/$pid"
ls "$icons" | grep -q '^zorvik-tray-[a-z]*-[0-9]*\.png$' || { echo "images du plateau absentes de $icons"; exit 1; }

# A second launch hands over to the running instance and ends with 0.
timeout 20 "$program" --autostart
kill -0 "$pid"

# The id of the "quit" entry: the item whose label is the quit text.
quit_id="$(grep -o "([0-9]*, {[^}]*'Quitter Zorvik Fichiers'" <<<"$layout" | grep -o '^([0-9]*' | tr -d '(')"
[ -n "$quit_id" ] || { echo "entrée quitter introuvable"; echo "$layout"; exit 1; }
gdbus call --session --dest "$owner" --object-path "$menu_path" \
  --method com.canonical.dbusmenu.Event "$quit_id" clicked "<int32 0>" 0 >/dev/null

for _ in $(seq 1 100); do
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
set +e
wait "$pid"
code=$?
set -e
if [ "$code" -ne 0 ]; then
  cat "$work/out.txt"
  echo "code de sortie $code"
  exit 1
fi
[ ! -e "$icons" ] || { echo "images du plateau laissées après la fin : $icons"; exit 1; }
echo "ok"
