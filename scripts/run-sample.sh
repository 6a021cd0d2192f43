#!/usr/bin/env bash
# The main job on the bundled sample: convert a real screen recording (samples/terminal.mp4,
# made by samples/make-sample.sh) into a GIF with the import defaults, next to the executable
# rather than inside the source tree.
set -euo pipefail
cli=${1:-build/velko-cli}
root=$(cd "$(dirname "$0")/.." && pwd)
out_dir=$(cd "$(dirname "$cli")" && pwd)/sample
mkdir -p "$out_dir"
"$cli" convert "$root/samples/terminal.mp4" -o "$out_dir/terminal.gif"
echo "GIF 在：$out_dir/terminal.gif"
