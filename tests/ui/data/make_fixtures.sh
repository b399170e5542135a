#!/usr/bin/env bash
# Rebuilds the archives of this folder from known bytes with Info-ZIP zip.
#   plain.zip   a.txt "alpha\n", docs/b.txt "bravo\n", c.txt "charlie\n"
#               (no directory entries, in this order)
#   locked.zip  x.txt "x-ray\n" repeated 40 times, y.txt "yankee\n"
#               repeated 40 times, ZipCrypto with the password "quill"
#   mixed.zip   one.txt "one\n", two.txt "two\n", secret.txt "secret\n"
#               (ZipCrypto with the password "quill"), four.txt "four\n",
#               five.txt "five\n", in this order; its check byte refuses
#               the password "wrong"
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
for word in one two secret four five; do printf '%s\n' "$word" >"$word.txt"; done
touch -d '2014-06-27 12:00:00' a.txt docs/b.txt c.txt x.txt y.txt one.txt two.txt secret.txt four.txt five.txt
rm -f "$here/plain.zip" "$here/locked.zip" "$here/mixed.zip"
zip -q -X -D "$here/plain.zip" a.txt docs/b.txt c.txt
zip -q -X -D -P quill "$here/locked.zip" x.txt y.txt
# zip's random header lets one archive in 256 take any password at its
# check byte: made anew until "wrong" is refused there.
for attempt in $(seq 16); do
  rm -f mixed.zip
  zip -q -X -D mixed.zip one.txt two.txt
  zip -q -X -D -P quill mixed.zip secret.txt
  zip -q -X -D mixed.zip four.txt five.txt
  if python3 -c "import zipfile,sys
try:
    zipfile.ZipFile('mixed.zip').open('secret.txt', pwd=b'wrong').read()
except RuntimeError:
    sys.exit(0)
sys.exit(1)"; then
    cp mixed.zip "$here/mixed.zip"
    break
  fi
done
test -f "$here/mixed.zip"
