#!/usr/bin/env bash
# The main job on the bundled sample.
set -euo pipefail
cli=${1:-build/velko-cli}
"$cli" --help
"$cli" list
