#!/usr/bin/env bash
# The build itself refuses an include of a layer above, of another tool or
# of the tests: each planted probe (tests/source/probe/<layer>_includes_*.cc,
# compiled with the include directories of that layer's own sources) must
# fail to build because exactly its planted header is not found, and the
# control probe, which includes only its own layer and those below, must
# build.
#   build_layering.sh <build tree> <probe>:<header>... [ok:<probe>]
set -uo pipefail
build=${1:?build tree}
shift
status=0
for arg in "$@"; do
  probe=${arg#*:}
  if [[ $arg == ok:* ]]; then
    if ! out=$(cmake --build "$build" --target "layering_probe_$probe" 2>&1); then
      echo "$probe: the control probe does not build:"
      echo "$out"
      status=1
    fi
    continue
  fi
  probe=${arg%%:*}
  header=${arg#*:}
  if out=$(cmake --build "$build" --target "layering_probe_$probe" 2>&1); then
    echo "$probe: builds, though it includes $header"
    status=1
  elif ! grep -q "$header: No such file or directory" <<<"$out"; then
    echo "$probe: fails, but not for $header:"
    echo "$out"
    status=1
  fi
done
exit $status
