#!/usr/bin/env bash
# The man page: groff finds nothing to warn about, and man renders it with a
# section for every option the tool's --help names.
source "$(dirname "$0")/support/common.sh" "$@"

PAGE=$(cd "$SUPPORT/../../.." && pwd)/man/tovrin.1
if ! command -v groff >/dev/null; then
  echo "SKIP: groff is not installed"
  exit 77
fi
warnings=$(groff -ww -man -z "$PAGE" 2>&1)
if [ -n "$warnings" ]; then fail "groff warns: $(head -3 <<<"$warnings")"; else pass; fi

text=$(MANWIDTH=80 groff -man -Tutf8 "$PAGE" 2>/dev/null | sed 's/.\x08//g')
for opt in -l --list -r --rehash -f --from -t --to -o --output --check --keep-gnu-hash -q --quiet --help --version; do
  if grep -q -- "$opt" <<<"$text"; then pass; else fail "the man page does not mention $opt"; fi
done
"$TOVRIN" --help >"$WORK/help.txt"
for opt in --output --check --keep-gnu-hash --quiet --version; do
  grep -q -- "$opt" "$WORK/help.txt" || fail "--help does not mention $opt"
done
finish
