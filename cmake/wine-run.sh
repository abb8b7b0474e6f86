#!/bin/sh
# Runs a Windows program under Wine, for the MinGW-w64 build's tests: in a
# Wine prefix of its own (made at the first run, which takes some seconds),
# without Wine's debugging lines, and with a wineserver that stays up for a
# minute after the last program ends, so that each later start costs about
# half a second instead of two.
: "${WINEPREFIX:=${TMPDIR:-/tmp}/tovrin-wine-$(id -u)}"
export WINEPREFIX
export WINEDEBUG="${WINEDEBUG:--all}"
wine=$(command -v wine64 || command -v wine || echo /usr/lib/wine/wine64)
server=$(command -v wineserver || echo /usr/lib/wine/wineserver)
# A new server starts Wine's services with the first program, and they
# outlive it holding its standard output: a caller that reads that to its
# end would wait for them.  So the first program is one whose output goes
# nowhere (making the prefix too, the first time).
if "$server" -p60 >/dev/null 2>&1 </dev/null; then
  "$wine" cmd.exe /c exit >/dev/null 2>&1 </dev/null
fi
exec "$wine" "$@"
