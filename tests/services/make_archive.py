#!/usr/bin/env python3
"""Writes a gzip tar exactly as described, hostile entries included.

usage: make_archive.py SPEC.json OUT.tar.gz

SPEC is a JSON list of entries:
  {"name": "etc/pki/entitlement/5.pem",   path inside the archive, unchanged
   "type": "file",                        file, dir, symlink, hardlink, fifo, chr
   "source": "/path/of/content",          content of a file entry (or "text")
   "text": "literal content",
   "mode": 420, "uid": 0, "gid": 0,       stored as given (default 0644/0755, 0, 0)
   "link": "target"}                      for symlink and hardlink
"""
import io
import json
import sys
import tarfile

TYPES = {
    "file": tarfile.REGTYPE,
    "dir": tarfile.DIRTYPE,
    "symlink": tarfile.SYMTYPE,
    "hardlink": tarfile.LNKTYPE,
    "fifo": tarfile.FIFOTYPE,
    "chr": tarfile.CHRTYPE,
}


def main():
    with open(sys.argv[1]) as f:
        spec = json.load(f)
    with tarfile.open(sys.argv[2], "w:gz", format=tarfile.GNU_FORMAT) as tar:
        for entry in spec:
            info = tarfile.TarInfo(entry["name"])
            kind = entry.get("type", "file")
            info.type = TYPES[kind]
            info.mode = entry.get("mode", 0o755 if kind == "dir" else 0o644)
            info.uid = entry.get("uid", 0)
            info.gid = entry.get("gid", 0)
            info.mtime = 1700000000
            if kind in ("symlink", "hardlink"):
                info.linkname = entry["link"]
            if kind == "chr":
                info.devmajor, info.devminor = 1, 3
            data = None
            if kind == "file":
                if "source" in entry:
                    with open(entry["source"], "rb") as f:
                        data = f.read()
                else:
                    data = entry.get("text", "").encode()
                info.size = len(data)
            tar.addfile(info, io.BytesIO(data) if data is not None else None)


if __name__ == "__main__":
    main()
