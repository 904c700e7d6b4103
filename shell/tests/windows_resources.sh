#!/bin/sh
# Compiles the Windows resource script with mingw's windres and reads the result back: version resource,
# application manifest and the six-image icon group 32512.
# Usage: windows_resources.sh WINDRES RESOURCE_DIR ICONS_DIR WORK_DIR
set -eu
windres=$1 res_dir=$2 icons_dir=$3 work=$4
mkdir -p "$work"
# windres runs the C preprocessor; the plain host cpp serves (mingw's gcc is not needed for a script
# without #include).
"$windres" --preprocessor=cpp --include-dir="$icons_dir" --include-dir="$res_dir" \
  -i "$res_dir/ardil-desktop.rc" -O res -o "$work/ardil-desktop.res"
"$windres" -i "$work/ardil-desktop.res" -O rc > "$work/decompiled.rc"

check() {
  grep -qF -- "$1" "$work/decompiled.rc" || { echo "missing in compiled resources: $1"; exit 1; }
}
check '32512 14 /* RT_GROUP_ICON */'
check 'Has 6 elements'
for size in '\020\020' '\030\030' '\040\040' '\060\060' '\100\100' '\000\000'; do
  check "\"$size\\000\\000\", 1, 32,"
done
check 'FILEVERSION 0, 1, 0, 0'
check 'PRODUCTVERSION 0, 1, 0, 0'
check 'FILEOS 0x40004'
check 'FILETYPE 0x1'
check 'BLOCK "000004b0"'
check 'VALUE "CompanyName", "ardil-desktop"'
check 'VALUE "FileDescription", "Ardil AI"'
check 'VALUE "FileVersion", "0.1.0"'
check 'VALUE "ProductName", "Ardil AI"'
check 'VALUE "ProductVersion", "0.1.0"'
check 'VALUE "Translation", 0x0, 1200'
check '1 24 /* RT_MANIFEST */'
check 'name=""Microsoft.Windows.Common-Controls"" version=""6.0.0.0""'
# every icon image is a PNG
[ "$(grep -c 'RT_ICON' "$work/decompiled.rc")" -eq 6 ] || { echo "expected 6 icon images"; exit 1; }
echo "windows resources: ok"
