#!/usr/bin/env bash
# Writes the seed corpora of the fuzz targets into fuzz/corpus/<name> from real
# tools: archives made by zip and by Python's zipfile, journals written by a
# real commit (seed_journals), signatures made by minisign. The results are
# checked in; run this again (after scripts/fuzz has built build/fuzz) only to
# renew them.
set -euo pipefail
cd "$(dirname "$0")/.."
corpus=fuzz/corpus
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# ---- stage: zip archives ----
out=$corpus/stage
rm -rf "$out" && mkdir -p "$out"
(
  cd "$tmp" && mkdir -p src/Data/sub src/Launcher && cd src
  printf 'alpha\n' >Data/a.txt
  printf 'beta beta beta beta beta beta beta\n' >Data/sub/b.txt
  printf 'launcher' >Launcher/launcher.exe
  ln -s ../Data/a.txt Launcher/link
  zip -q -X -r ../deflated.zip Data Launcher/launcher.exe
  zip -q -X -0 -r ../stored.zip Data
  zip -q -r ../with-times.zip Data/a.txt
  zip -q -y ../symlink.zip Launcher/link Data/a.txt
  zip -q -X -fz ../zip64.zip Data/a.txt
  printf 'a comment' | zip -q -X -z ../comment.zip Data/sub/b.txt
)
cp "$tmp"/*.zip "$out"/
python3 - "$out" <<'PY'
import struct, sys, zipfile
out = sys.argv[1]
def write(name, entries, **kw):
    with zipfile.ZipFile(f"{out}/{name}", "w", **kw) as z:
        for e in entries:
            if isinstance(e, tuple):
                info, data = e
                z.writestr(info, data)
            else:
                z.writestr(e, b"content of " + e.encode())
write("py-deflated.zip", ["Data/a.txt", "Data/b.txt"], compression=zipfile.ZIP_DEFLATED)
write("py-stored.zip", ["Data/a.txt", "Data/x/"], compression=zipfile.ZIP_STORED)
write("py-bzip2.zip", ["Data/a.txt"], compression=zipfile.ZIP_BZIP2)
write("py-lzma.zip", ["Data/a.txt"], compression=zipfile.ZIP_LZMA)
big = zipfile.ZipInfo("Data/zero.bin", (2020, 5, 17, 12, 30, 0))
big.compress_type = zipfile.ZIP_DEFLATED
write("py-bomb.zip", [(big, b"\0" * 200000)])
ut = zipfile.ZipInfo("Data/ut.txt", (1980, 1, 1, 0, 0, 0))
ut.extra = struct.pack("<HHBI", 0x5455, 5, 1, 1700000000)
ntfs = zipfile.ZipInfo("Data/ntfs.txt", (2001, 2, 3, 4, 5, 6))
ntfs.extra = struct.pack("<HHIHHQQQ", 0x000A, 32, 0, 1, 24, 133000000000000000, 0, 0)
ntfs.create_system = 0
unix = zipfile.ZipInfo("Data/dir/")
unix.create_system = 3
unix.external_attr = (0o040755 << 16) | 0x10
write("py-extras.zip", [(ut, b"ut"), (ntfs, b"ntfs"), (unix, b"")])
named = zipfile.ZipInfo("Data/caf\u00e9.txt")
write("py-utf8.zip", [(named, b"utf-8 name")])
with zipfile.ZipFile(f"{out}/py-zip64.zip", "w") as z:
    with z.open("Data/forced.txt", "w", force_zip64=True) as f:
        f.write(b"zip64 sizes")
PY

# ---- recover: real journals ----
out=$corpus/recover
rm -rf "$out" && mkdir -p "$out"
build/fuzz/fuzz/seed_journals "$out" >/dev/null
printf '{"state":"committing","ops":[]}' >"$out/empty-ops.json"
printf '{}' >"$out/empty-object.json"

# ---- signature: real minisign signatures ----
out=$corpus/signature
rm -rf "$out" && mkdir -p "$out"
(
  cd "$tmp"
  minisign -G -W -p k.pub -s k.sec >/dev/null 2>&1
  printf '<?xml version="1.0"?>\n<list url="https://repo.example/stable/"></list>\n' >list.xml
  minisign -S -s k.sec -m list.xml -x stable.minisig -t "timestamp:1700000000 channel=stable" >/dev/null 2>&1
  minisign -S -s k.sec -m list.xml -x beta.minisig -t "channel=beta" >/dev/null 2>&1
  minisign -S -l -s k.sec -m list.xml -x legacy.minisig -t "channel=stable" >/dev/null 2>&1
)
python3 - "$tmp" "$out" <<'PY'
import base64, sys
tmp, out = sys.argv[1:]
raw = base64.b64decode(open(f"{tmp}/k.pub").read().splitlines()[1])
key = raw[2:42]  # key ID, then the Ed25519 key
lst = open(f"{tmp}/list.xml", "rb").read()
for name, channel in [("stable", b"stable"), ("beta", b"beta"), ("legacy", b"stable"), ("wrong-channel", b"stable")]:
    sig = open(f"{tmp}/{'beta' if name == 'wrong-channel' else name}.minisig", "rb").read()
    open(f"{out}/{name}", "wb").write(key + channel + b"\0" + lst + b"\0" + sig)
PY

# ---- record and config: the formats as the programs write them ----
out=$corpus/record
rm -rf "$out" && mkdir -p "$out"
printf '0a1b2c3d 4096 base-core\r\nData\\a.txt\r\nData\\sub\\b.txt\r\n' >"$out/written"
printf '\xEF\xBB\xBFh 5 a b\nData/x\nData/y\n' >"$out/bom-lf"
printf 'h 12\r\n..\\escape\r\nData\\ok.txt\r\n\r\nC:\\abs\r\n' >"$out/skipped-lines"
printf 'deadbeef 0\r\n' >"$out/no-files"
out=$corpus/config
rm -rf "$out" && mkdir -p "$out"
printf '..\r\nhttps://repo1.marblewick.example/repository/stable/components.xml\r\n' >"$out/written"
printf '\xEF\xBB\xBF..\\Games\n  https://x.example/l.xml  \nignored\n' >"$out/bom-lf"
printf '/srv/mw\r\n' >"$out/one-line"
printf '   \t\r\n\r\n' >"$out/blank"
echo "fuzz/seeds.sh: corpora written to $corpus"
