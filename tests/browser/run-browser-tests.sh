#!/usr/bin/env bash
# Runs the browser tests (console_test.mjs) for CTest: installs the pinned playwright-core from
# package-lock.json into tests/browser/node_modules when it is not there yet, then runs node.
# Exit code 77 (CTest's SKIP_RETURN_CODE) with the reason printed when node or npm is missing or
# the install fails; console_test.mjs itself gives 77 when Chromium cannot start.
set -uo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
skip() {
  echo "SKIPPED: $*"
  exit 77
}

command -v node >/dev/null || skip "node is not installed (scripts/install-deps installs nodejs)"
wanted="$(node -e 'console.log(require(process.argv[1]).packages["node_modules/playwright-core"].version)' \
  "$here/package-lock.json" 2>/dev/null)" || skip "package-lock.json does not name playwright-core"
have="$(node -e 'console.log(require(process.argv[1]).version)' \
  "$here/node_modules/playwright-core/package.json" 2>/dev/null || true)"
if [ "$have" != "$wanted" ]; then
  command -v npm >/dev/null || skip "npm is not installed (scripts/install-deps installs npm)"
  echo "installing playwright-core $wanted into $here/node_modules"
  if ! (cd "$here" && npm ci --no-audit --no-fund --loglevel=error); then
    skip "npm could not install playwright-core $wanted (no registry reachable?)"
  fi
fi

# The install above may need the registry; the test itself runs in a network namespace of its
# own, with the service and the stand-in it starts.
exec "$here/../../scripts/in-netns" node "$here/console_test.mjs" "$@"
