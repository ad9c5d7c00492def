#!/bin/sh
# install.sh <extension base directory>: puts the server's own pages (login,
# options, device, home) and the browser's MD5 script from Debian's
# node-blueimp-md5 into the extension base of "/".
set -e
dest=$1
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$dest"
for f in default.frm vqxlogin.frm vqxopts.frm vqxdev.frm; do
  cp "$here/$f" "$dest/$f"
done
md5=/usr/share/javascript/blueimp-md5/md5.min.js
[ -f "$md5" ] || md5=/usr/share/javascript/blueimp-md5/md5.js
cp "$md5" "$dest/md5.js"
