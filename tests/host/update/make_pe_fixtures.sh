#!/usr/bin/env bash
# Makes real Windows executables with a version resource (product version
# 1.2.3.4, file version 9.8.7.6) and a named resource type before it:
# pe32.exe (i686) and pe32plus.exe (x86-64), with Debian's binutils-mingw-w64.
#   make_pe_fixtures.sh DIR
set -euo pipefail
cd "$1"
cat > version.rc <<'RC'
1 VERSIONINFO
FILEVERSION 9,8,7,6
PRODUCTVERSION 1,2,3,4
BEGIN
  BLOCK "StringFileInfo"
  BEGIN
    BLOCK "040904b0"
    BEGIN
      VALUE "ProductName", "Velmora Host"
    END
  END
  BLOCK "VarFileInfo"
  BEGIN
    VALUE "Translation", 0x409, 1200
  END
END
greeting NOTES { "named resource type" }
RC
printf '.text\n.globl start\nstart:\n  ret\n' > start.s
for pair in i686:pe32 x86_64:pe32plus; do
  arch=${pair%%:*}
  out=${pair##*:}
  "$arch-w64-mingw32-windres" --preprocessor=cat version.rc -O coff -o "$out-rsrc.o"
  "$arch-w64-mingw32-as" start.s -o "$out-start.o"
  "$arch-w64-mingw32-ld" -e start -o "$out.exe" "$out-start.o" "$out-rsrc.o"
done
