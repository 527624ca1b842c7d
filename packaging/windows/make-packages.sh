#!/usr/bin/env bash
# Makes the Windows packages from build-windows/ (scripts/build-windows.sh first):
#   build-windows/servidor-vendas-<version>-win64.zip  the program, templates/, js/,
#       a commented settings file and LEIA-ME.txt (fbclient.dll, running, the service)
#   build-windows/servidor-vendas-<version>-win64.msi  the same files, installed in
#       C:\VENTORAX10\servidor-vendas (made with wixl, package wixl)
# Needs wine to write js/serverfunctions.js with the program itself.
set -euo pipefail
cd "$(dirname "$0")/../.."
build="${VENDAS_WINDOWS_BUILD:-build-windows}"
exe=$build/servidor-vendas.exe
[ -f "$exe" ] || { echo "make-packages: $exe is missing (run scripts/build-windows.sh)" >&2; exit 1; }
version=$(sed -n 's/^project(servidor-vendas VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
name=servidor-vendas-$version-win64
stage=$build/package/$name
rm -rf "$build/package" && mkdir -p "$stage"

cp "$exe" "$stage/"
cp -r templates js "$stage/"
export WINEPREFIX="${WINEPREFIX:-$PWD/$build/wine}" WINEDEBUG=-all
wine "$stage/servidor-vendas.exe" --write-client-script "$stage/js/serverfunctions.js" </dev/null >/dev/null 2>&1 || true
[ -s "$stage/js/serverfunctions.js" ] || { echo "make-packages: the program did not write js/serverfunctions.js" >&2; exit 1; }

# The settings file: the program writes it (every setting at its Windows default);
# the notes on file modes and the password file become Windows ones.
wine "$stage/servidor-vendas.exe" --write-settings-file "$stage/servidor-vendas.conf.unix" </dev/null >/dev/null 2>&1 || true
[ -s "$stage/servidor-vendas.conf.unix" ] || { echo "make-packages: the program did not write its settings file" >&2; exit 1; }
python3 - "$stage/servidor-vendas.conf.unix" "$stage/servidor-vendas.conf" <<'PY'
import sys
text = open(sys.argv[1], encoding="utf-8").read()
changes = [
    ("keep it readable by root and the\n# group servidor-vendas only (mode 0640, owner root:servidor-vendas).",
     "keep it readable by the\n# administrators and the service's account only."),
    ("(the service's: /var/lib/servidor-vendas/Conexão.ini)",
     "(the service's, whose folder is C:\\VENTORAX10\\work: C:\\VENTORAX10\\Conexão.ini)"),
    ("(mode 0640, owner\n# root:servidor-vendas)",
     "(readable by the\n# administrators and the service's account only)"),
    ("db_password_file = /etc/servidor-vendas/db-password", "#db_password_file = C:\\VENTORAX10\\db-password.txt"),
]
for old, new in changes:
    if old not in text:
        sys.exit("make-packages: the program's settings file changed; it no longer holds: " + old)
    text = text.replace(old, new)
open(sys.argv[2], "w", encoding="utf-8", newline="\r\n").write(text)
PY
rm "$stage/servidor-vendas.conf.unix"
sed 's/$/\r/' packaging/windows/LEIA-ME.txt > "$stage/LEIA-ME.txt"

rm -f "$build/$name.zip"
(cd "$build/package" && zip -qr "../$name.zip" "$name")
echo "$build/$name.zip"

# The MSI: one component per file, in C:\VENTORAX10\servidor-vendas.
if command -v wixl >/dev/null; then
  python3 packaging/windows/make-wxs.py "$stage" "$version" > "$build/package/$name.wxs"
  (cd "$stage" && wixl -a x64 -o "../../$name.msi" "../$name.wxs")
  echo "$build/$name.msi"
else
  echo "make-packages: wixl is not installed (package wixl): no MSI" >&2
fi
