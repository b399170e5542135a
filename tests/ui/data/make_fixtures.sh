#!/usr/bin/env bash
# Rebuilds the archives of this folder from known bytes with Info-ZIP zip.
#   plain.zip   a.txt "alpha\n", docs/b.txt "bravo\n", c.txt "charlie\n"
#               (no directory entries, in this order)
#   locked.zip  x.txt "x-ray\n" repeated 40 times, y.txt "yankee\n"
#               repeated 40 times, ZipCrypto with the password "quill"
# ZipCrypto headers carry random bytes: a rebuilt locked.zip differs from
# the committed one but holds the same entries.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
mkdir docs
printf 'alpha\n' >a.txt
printf 'bravo\n' >docs/b.txt
printf 'charlie\n' >c.txt
for i in $(seq 40); do printf 'x-ray\n'; done >x.txt
for i in $(seq 40); do printf 'yankee\n'; done >y.txt
touch -d '2014-06-27 12:00:00' a.txt docs/b.txt c.txt x.txt y.txt
rm -f "$here/plain.zip" "$here/locked.zip"
zip -q -X -D "$here/plain.zip" a.txt docs/b.txt c.txt
zip -q -X -D -P quill "$here/locked.zip" x.txt y.txt
