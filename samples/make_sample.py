#!/usr/bin/env python3
"""Rebuilds sample.zip, the small archive the run command opens by default."""
import pathlib
import zipfile

here = pathlib.Path(__file__).resolve().parent
stamp = (2014, 6, 27, 12, 0, 0)
members = {
    "README.txt": "Quillobrandex sample archive.\nSelect entries and press Unpack.\n",
    "docs/manual.txt": "Select one or more rows, then press Unpack and choose a drawer.\n" * 20,
    "docs/licence.txt": "Public domain sample text.\n",
    "pictures/": None,
    "pictures/notes/todo.txt": "- try a password protected archive\n",
}
with zipfile.ZipFile(here / "sample.zip", "w", zipfile.ZIP_DEFLATED) as zf:
    for name, text in members.items():
        info = zipfile.ZipInfo(name, stamp)
        if text is None:
            info.external_attr = (0o40755 << 16) | 0x10
            zf.writestr(info, b"")
        else:
            info.compress_type = zipfile.ZIP_DEFLATED
            info.external_attr = 0o100644 << 16
            zf.writestr(info, text.encode())
