#!/usr/bin/env bash
# Installs the browser tests' npm packages (playwright-core only; the browser is Debian's
# /usr/bin/chromium). Does nothing when node_modules is newer than package-lock.json.
set -euo pipefail
cd "$(dirname "$0")"

if [ -d node_modules ] && [ node_modules -nt package-lock.json ]; then
  exit 0
fi
if ! command -v npm >/dev/null; then
  echo "npm not found: run scripts/install-deps.sh test first"
  exit 1
fi
npm ci --no-audit --no-fund --loglevel=error
# npm ci may keep the directory's old time stamp; mark it as fresh.
touch node_modules
