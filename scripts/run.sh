#!/usr/bin/env bash
# Sets up, builds and starts the application.
#   scripts/run.sh          the archive in your data folder
#   scripts/run.sh --demo   a demo archive of generated scans in a temporary data folder,
#                           removed when the program ends
set -euo pipefail
cd "$(dirname "$0")/.."
demo=0
if [ "${1:-}" = "--demo" ]; then
  demo=1
  shift
fi
bash scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j "$(nproc)"
if [ ! -x build/app/quorvel-ink ]; then
  echo "The application is not built yet: only the core library and its tests exist so far."
  exit 0
fi
# Without a display (as over ssh) Qt would end with a message about its platform plugin.
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ] && [ -z "${QT_QPA_PLATFORM:-}" ]; then
  echo "Quorvel Ink is built, but it needs a display to show its window, and there is none here" \
    "(neither DISPLAY nor WAYLAND_DISPLAY is set, as over ssh)." >&2
  echo "Start it on the computer's desktop, or see \"Without a display\" in README.md to picture it" \
    "under a virtual display." >&2
  exit 1
fi
export OMP_THREAD_LIMIT=1
if [ "$demo" = 1 ]; then
  XDG_DATA_HOME="$(mktemp -d -t quorvel-demo.XXXXXX)"
  export XDG_DATA_HOME
  # Its settings and the list of archives opened here go with it: the demo is
  # not an archive this computer should remember.
  export XDG_CONFIG_HOME="$XDG_DATA_HOME/config"
  unset QUORVEL_DATA
  # The demo archive lasts as long as the program: its folder goes when it ends.
  trap 'rm -rf "$XDG_DATA_HOME"' EXIT
  echo "Making the demo archive in $XDG_DATA_HOME/QuorvelInk (removed when Quorvel Ink ends) …"
  build/tools/make-demo-archive "$XDG_DATA_HOME/QuorvelInk" "$XDG_DATA_HOME/Demo scans"
  build/app/quorvel-ink "$@"
  exit
fi
exec build/app/quorvel-ink "$@"
