#!/usr/bin/env bash
# Makes docs/dialog.png: the dialog after a finished compile of the sample
# level, drawn on Qt's offscreen platform, so no display is needed.
# BUILD_DIR picks the build folder (default: build, as scripts/setup makes it).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=${BUILD_DIR:-build}
[[ -f $build/build.ninja ]] || scripts/setup release
cmake --build "$build" --target vexra-gui-picture

# The fields show short paths: the compile runs in a scratch folder that
# holds a copy of the sample.
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cp examples/three_rooms.map examples/three_rooms.rad "$scratch/"
mkdir -p docs
(
    cd "$scratch"
    QT_QPA_PLATFORM=offscreen XDG_STATE_HOME="$scratch/state" \
        "$root/$build/app/gui/vexra-gui-picture" three_rooms.map three_rooms.vxm three_rooms.rad \
        "$root/docs/dialog.png"
)
echo "wrote docs/dialog.png"
