#!/usr/bin/env bash
# scripts/check-layers over small trees: each case's includes and whether the
# check must pass.
set -euo pipefail
check=$(cd "$(dirname "$0")/../.." && pwd)/scripts/check-layers
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

failed=0
# case name | file | its include | expected: pass or fail
while IFS='|' read -r name file include expected; do
  tree=$work/$name
  mkdir -p "$tree/$(dirname "$file")"
  printf '#include <string>\n#include "%s"\n' "$include" >"$tree/$file"
  if "$check" "$tree" >"$tree.out" 2>&1; then got=pass; else got=fail; fi
  if [ "$got" != "$expected" ]; then
    echo "FAIL $name: expected $expected, got $got" >&2
    cat "$tree.out" >&2
    failed=1
  fi
done <<'CASES'
own-folder|agent/tracking/session.cpp|agent/tracking/database.h|pass
down-one|agent/platform/env.h|agent/support/paths.h|pass
down-many|agent/runtime/cli.cpp|agent/support/log.h|pass
cloud-to-tracking|agent/cloud/sync.h|agent/tracking/database.h|pass
support-to-runtime|agent/support/http_client.cpp|agent/runtime/main.h|fail
platform-to-desktop|agent/platform/linux/x.cpp|agent/desktop/menubar.h|fail
tracking-to-cloud|agent/tracking/session.h|agent/cloud/ai.h|fail
projects-to-tracking|agent/projects/watcher.cpp|agent/tracking/session.h|fail
install-to-desktop|agent/install/updater.h|agent/desktop/menubar.h|fail
desktop-to-runtime|agent/desktop/menubar.h|agent/runtime/config.h|fail
unknown-folder|agent/tracking/x.cpp|agent/elsewhere/y.h|fail
CASES
exit $failed
