#!/usr/bin/env bash
# Fails when a product source includes a header of a layer above its own.
# The layers, bottom to top: platform, msg, config, host, disklib, export; every
# other product folder is a tool on top of them. A layer may include its own
# headers and those of the layers below; a tool may include every layer and
# its own headers, but not another tool's; nothing includes tests/.
#   layering.sh <source tree>
set -euo pipefail
root=${1:?source tree}
here=$(dirname "$0")
source "$here/product_sources.sh"

layers=(platform msg config host disklib export)
rank() {  # the layer's place from the bottom; tools and unknown folders: -1
  local i
  for i in "${!layers[@]}"; do [[ ${layers[$i]} == "$1" ]] && { echo "$i"; return; }; done
  echo -1
}

status=0
while read -r top file; do
  own=$(rank "$top")
  while IFS=: read -r line target; do
    folder=${target%%/*}
    [[ $folder == "$target" || $folder == "$top" ]] && continue  # no folder, or its own
    theirs=$(rank "$folder")
    if [[ $folder == tests ]]; then
      why="the tests"
    elif ((own >= 0 && (theirs < 0 || theirs > own))); then
      why="a layer above $top/"
    elif ((own < 0 && theirs < 0)); then
      why="another tool"
    else
      continue
    fi
    echo "$file:$line: includes \"$target\", a header of $why"
    status=1
  done < <(grep -noE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"[^"]+"' "$file" |
           sed -E 's/^([0-9]+):.*"([^"]+)"$/\1:\2/')
done < <(product_sources "$root")
exit $status
