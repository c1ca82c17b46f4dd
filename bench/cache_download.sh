#!/usr/bin/env bash
# Builds the optimised tools and runs the cache download benchmark:
#   bench/cache_download.sh [megabytes] [rounds]
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/build
build/bin/bx_cache_download_bench "${1:-200}" "${2:-5}"
