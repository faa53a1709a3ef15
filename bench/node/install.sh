#!/usr/bin/env bash
# Installs the Node.js peer's one package (ws) from package-lock.json. Does nothing when
# node_modules is newer than the lock file.
set -euo pipefail
cd "$(dirname "$0")"

if [ -d node_modules ] && [ node_modules -nt package-lock.json ]; then
  exit 0
fi
npm ci --no-audit --no-fund --loglevel=error
# npm ci may keep the directory's old time stamp; mark it as fresh.
touch node_modules
