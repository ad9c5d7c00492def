#!/bin/sh
# install-site.sh <agent directory> <webmibgen>: puts the web agent's site in
# place: the shipped pages and settings, the compiled MIB file of every object
# the suite publishes and one browse page per package in each language.
set -e
dest=$1 gen=$2
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$dest/html_data" "$dest/sysgen"
chmod 700 "$dest/html_data" "$dest/sysgen"
cp -R "$here/site/." "$dest/"
"$gen" suite "$dest/VqxWebMib.bin" "$dest/eng"
for lang in "$dest"/*/; do
  l=$(basename "$lang")
  case $l in eng|html_data|sysgen|nav|help|ext|images) continue ;; esac
  [ -f "$lang/index.tpl" ] || continue
  cp "$dest"/eng/browse_*.tpl "$lang"
done
