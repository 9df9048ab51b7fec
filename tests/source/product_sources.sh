# Sourced by the source checks: lists the product's C++ sources under the
# tree given as $1, one "<top folder> <path>" per line. The product is every
# top folder except the test, fuzz, benchmark, sample and script folders,
# build trees and hidden folders; platform/ is listed like any other layer.
product_sources() {
  local root=$1 dir top
  for dir in "$root"/*/; do
    top=$(basename "$dir")
    case $top in
      tests | fuzz | bench | sample | scripts | build*) continue ;;
    esac
    find "$dir" -type f \( -name '*.cc' -o -name '*.h' \) | sort | while read -r f; do
      printf '%s %s\n' "$top" "$f"
    done
  done
}
