#!/bin/sh
# ICU's data file for the portable tree, with only what the programs use: the locale data of
# root, German and English (dates, numbers, zone names), every table that is no locale's (time
# zones, plurals, character properties, normalization), and no collation, transliteration or
# character converters (the break rules of the root locale name the dictionaries, which stay).
#   portable_icu_data.sh ICUPKG IN.dat OUT.dat
set -eu
icupkg=$1
in=$2
out=$3
list=$(mktemp --suffix=.txt)
trap 'rm -f "$list"' EXIT
"$icupkg" -l "$in" | awk '
  { path = $0 }
  { n = split(path, part, "/"); name = part[n] }
  path ~ /^(coll|translit)\//           { print; next }
  name ~ /\.cnv$/                       { print; next }
  name ~ /\.res$/ {
    base = name; sub(/\.res$/, "", base)
    if (base == "root" || base == "pool" || base == "res_index") next
    if (base ~ /^(de|en)(_|$)/) next
    if (base ~ /^[a-z][a-z][a-z]?(_[A-Za-z0-9]+)*$/) print
  }' > "$list"
rm -f "$out"
"$icupkg" -r "$list" "$in" "$out"
