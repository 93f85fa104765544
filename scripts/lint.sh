#!/usr/bin/env bash
# The checks that need no build, run alike by developers and CI: the sources are formatted with
# the project's .clang-format, and no include crosses the layers.
set -euo pipefail
cd "$(dirname "$0")/.."
find src tests testkit tools bench fuzz \( -name '*.cpp' -o -name '*.hpp' \) -print0 |
  xargs -0 clang-format --dry-run --Werror
python3 scripts/check-layers.py
