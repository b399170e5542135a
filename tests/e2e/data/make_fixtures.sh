#!/usr/bin/env bash
# Rebuilds the archives of this folder from known bytes, with Info-ZIP zip
# and jlha (Debian's jlha-utils). The end-to-end test holds the same bytes.
#   letters.zip  ZipCrypto, password "quill":
#                notes/first.txt  "first letter\n" 50 times
#                second.bin       bytes 0..255, 8 times (2048 bytes)
#                third.txt        "third\n"
#   tools.lha    header level 2, -lh5-:
#                bin/tool.dat     bytes 255..0, 16 times (4096 bytes)
#                readme.txt       "Read me first.\n"
#                extra.txt        "extra\n"
# ZipCrypto headers carry random bytes: a rebuilt letters.zip differs from
# the committed one but holds the same entries.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
mkdir notes bin
for i in $(seq 50); do printf 'first letter\n'; done >notes/first.txt
python3 -c 'import sys; sys.stdout.buffer.write(bytes(range(256)) * 8)' >second.bin
printf 'third\n' >third.txt
python3 -c 'import sys; sys.stdout.buffer.write(bytes(range(255, -1, -1)) * 16)' >bin/tool.dat
printf 'Read me first.\n' >readme.txt
printf 'extra\n' >extra.txt
touch -d '2014-06-27 12:00:00' notes/first.txt second.bin third.txt bin/tool.dat readme.txt extra.txt
rm -f "$here/letters.zip" "$here/tools.lha"
zip -q -X -D -P quill "$here/letters.zip" notes/first.txt second.bin third.txt
jlha a2q "$here/tools.lha" bin/tool.dat readme.txt extra.txt >/dev/null
