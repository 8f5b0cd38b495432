#!/usr/bin/env bash
# Installs what is missing, builds the server and runs it on port 8080 with the bundled
# front end and a sample services file. The working copy (services file, uploaded images)
# lives outside the checkout, so running never writes into the source tree.
set -euo pipefail
src="$(cd "$(dirname "$0")/.." && pwd)"
bash "$src/scripts/setup.sh"
cmake -S "$src" -B "$src/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF >/dev/null
cmake --build "$src/build" --target tileserver

work="${TILESERVER_HOME:-${XDG_DATA_HOME:-$HOME/.local/share}/tileserver}"
mkdir -p "$work/www"
# The front end is refreshed on every start; the services file and uploaded images are kept.
cp -r "$src/frontend/." "$work/www/"
mkdir -p "$work/www/img"
# Sample images are added only where no image of the same name exists yet.
for f in "$src"/sample/img/*; do
  [ -e "$work/www/img/${f##*/}" ] || cp "$f" "$work/www/img/"
done
if [ ! -f "$work/services.json" ]; then
  cp "$src/sample/services.json" "$work/services.json"
fi
cd "$work"
touch .env
export ROOT_DIRECTORY="${ROOT_DIRECTORY:-$work/www}"
export SERVER_ADDRESS="${SERVER_ADDRESS:-}"
export SERVER_PORT="${SERVER_PORT:-8080}"
export SERVICES_FILE="${SERVICES_FILE:-$work/services.json}"
export IMG_UPLOAD_PATH="${IMG_UPLOAD_PATH:-$work/www/img}"
echo "Serving $ROOT_DIRECTORY on http://localhost:$SERVER_PORT/ (data in $work)"
exec "$src/build/tileserver"
