#!/usr/bin/env bash
# --help, the README and the manual against the tool and one another:
#   - options: each option the tool accepts is named by all three (the
#     manual tags each once), and each option they name is accepted;
#   - exclusions: every "A cannot be used with B" the three write names the
#     same pairs, the tool refuses each pair with status 2 and the hint to
#     --help before it opens anything, and no other pair of options is
#     refused;
#   - examples: the sessions on the bundled sample that the README's Example
#     and the manual's "Convert the library itself" and "Rename a function"
#     show give, run again, what they show;
#   - the README's apt-get line installs what .ci/run installs.
source "$(dirname "$0")/support/common.sh" "$@"

ROOT=$(cd "$SUPPORT/../../.." && pwd)
README=$ROOT/README.md
PAGE=$ROOT/man/tovrin.1

"$TOVRIN" --help >"$WORK/help.txt"
README_TEXT=$(sed 's/`//g' "$README")
MAN_TEXT=
if command -v groff >/dev/null; then
  # No hyphenation and long lines, so that no option is split; plain ASCII.
  MAN_TEXT=$(groff -man -Tascii -P-cbou -rHY=0 -rLL=250n "$PAGE" 2>/dev/null)
else
  skip "the manual's exclusions: groff is not installed"
fi

OPT='--?[a-zA-Z][a-zA-Z-]*(/--?[a-zA-Z][a-zA-Z-]*)?'

# option_tokens: the options named in the text on standard input, one a line.
option_tokens() { grep -oE -- "(^|[ ,\"])--?[a-zA-Z][a-zA-Z-]*" | sed 's/^[ ,"]*//' | sort -u; }

# --- Options.  --help: the option column of its option lines.  README: the
# first cell of the option table.  Manual: the tags of OPTIONS, from the
# source (\- is a hyphen there).
help_opts=$(grep -E '^  +-' "$WORK/help.txt" | sed -E 's/^ +//; s/  .*//' | option_tokens)
readme_opts=$(awk '/^\| Option \| Effect \|/ { t = 1; next } t && !/^\|/ { exit } t' <<<"$README_TEXT" |
  awk -F'|' 'NR > 1 { print $2 }' | option_tokens)
man_tags=$(sed 's/\\-/-/g; s/\\f[BIPR]//g' "$PAGE" |
  awk '/^\.SH OPTIONS/ { o = 1; next } /^\.SH/ { o = 0 } o && tag { print; tag = 0 } o && /^\.T[PQ]/ { tag = 1 }' |
  grep -oE -- "(^|[ ,\"])--?[a-zA-Z][a-zA-Z-]*" | sed 's/^[ ,"]*//')
man_opts=$(sort -u <<<"$man_tags")
twice=$(sort <<<"$man_tags" | uniq -d | tr '\n' ' ')
if [ -z "$twice" ]; then pass; else fail "the manual's OPTIONS tag these more than once: $twice"; fi

# What the tool accepts: every short letter (one process each, a few
# milliseconds), and the long options of its table, each asked by its full
# name (getopt would take any unique prefix).
tool_opts=$(
  for c in {a..z} {A..Z}; do
    err=$("$TOVRIN" "-$c" "$WORK/missing.so" 2>&1 >/dev/null) || true
    case $err in *"unknown option"*) ;; *) printf '%s\n' "-$c" ;; esac
  done
  sed -n '/longOptions\[\] = {/,/^};/p' "$ROOT/src/cli/options.cpp" | grep -oE '^ *\{"[a-z-]+"' | sed -E 's/^ *\{"/--/; s/"$//'
)
tool_opts=$(sort -u <<<"$tool_opts")
for opt in $tool_opts; do
  for doc in help readme man; do
    var=${doc}_opts
    if grep -qxF -- "$opt" <<<"${!var}"; then pass; else fail "$doc does not name $opt, which the tool accepts"; fi
  done
done
for doc in help readme man; do
  var=${doc}_opts
  for opt in ${!var}; do
    if grep -qxF -- "$opt" <<<"$tool_opts"; then pass; else fail "$doc names $opt, which the tool does not accept"; fi
  done
done

# --- Exclusions.  pairs: the pairs that each "A, B and C cannot be used with
# one another" and "A cannot be used with B, C or more than one FILE" of the
# text on standard input name, "X + Y" in sorted order, one a line.
pairs() {
  tr -s ' \n' '  ' |
    { grep -oiE -- "$OPT((,| and| or|, and|, or) $OPT)* cannot be used with (one another|(($OPT|more than one file)((,| and| or|, and|, or) ($OPT|more than one file))*))" || true; } |
    while IFS= read -r sentence; do
      local subj=${sentence%% cannot be used with *} obj=${sentence#* cannot be used with }
      local -a s o
      mapfile -t s < <(grep -oE -- "$OPT" <<<"$subj")
      if [ "$obj" = "one another" ]; then
        o=("${s[@]}")
      else
        mapfile -t o < <(sed -E 's/more than one [Ff][Ii][Ll][Ee]/FILE.../' <<<"$obj" | grep -oE -- "$OPT|FILE\.\.\.")
      fi
      local a b
      for a in "${s[@]}"; do
        for b in "${o[@]}"; do
          [ "$a" = "$b" ] && continue
          printf '%s\n' "$a" "$b" | sort | paste -sd+ | sed 's/+/ + /'
        done
      done
    done | sort -u
}
help_pairs=$(pairs <"$WORK/help.txt")
readme_pairs=$(pairs <<<"$README_TEXT")
man_pairs=$([ -z "$MAN_TEXT" ] || pairs <<<"$MAN_TEXT")
all_pairs=$(printf '%s\n' "$help_pairs" "$readme_pairs" "$man_pairs" | sed '/^$/d' | sort -u)
[ -n "$help_pairs" ] || fail "--help names no options that cannot be used together"
for doc in help readme man; do
  [ "$doc" = man ] && [ -z "$MAN_TEXT" ] && continue
  var=${doc}_pairs
  missing=$(comm -23 <(echo "$all_pairs") <(echo "${!var}") | paste -sd';')
  if [ -z "$missing" ]; then pass; else fail "$doc does not say these cannot be used together: $missing"; fi
done

# args_of OPTION: the words that give OPTION on a command line.
args_of() {
  case $1 in
    -f/-t) echo "-f sample_add -t sample_sub" ;;
    -o) echo "-o $WORK/out.so" ;;
    FILE...) echo "$WORK/missing2.so" ;;
    *) printf "%s\n" "$1" ;;
  esac
}

# Every pair of the options that choose what a run does, and a second FILE,
# on a FILE that does not exist: status 2 and the hint for the documented
# pairs (nothing opened, so nothing written), and any other status for the
# rest (the missing file then says status 1).
refused=0
set -- -l --check -r -f/-t --keep-gnu-hash -o -n -q -c FILE...
while [ $# -gt 0 ]; do
  a=$1
  shift
  for b in "$@"; do
    pair=$(printf '%s\n' "$a" "$b" | sort | paste -sd+ | sed 's/+/ + /')
    rm -f "$WORK/out.so"
    rc=0
    # shellcheck disable=SC2046  # the arguments are lists of words
    "$TOVRIN" $(args_of "$a") $(args_of "$b") "$WORK/missing.so" >"$WORK/out.txt" 2>"$WORK/err.txt" || rc=$?
    if grep -qxF -- "$pair" <<<"$all_pairs"; then
      refused=$((refused + 1))
      if [ "$rc" -ne 2 ]; then
        fail "$pair: status $rc, not 2: $(head -1 "$WORK/err.txt")"
      elif [ "$(wc -l <"$WORK/err.txt")" -ne 1 ] || ! grep -q "^tovrin: .*\. Try 'tovrin --help'\.$" "$WORK/err.txt"; then
        fail "$pair: not one line with the hint: $(head -2 "$WORK/err.txt")"
      elif [ -s "$WORK/out.txt" ] || [ -e "$WORK/out.so" ]; then
        fail "$pair: wrote something"
      else
        pass
      fi
    elif [ "$rc" -eq 2 ]; then
      fail "$pair: refused as a bad command line, and no document says so: $(head -1 "$WORK/err.txt")"
    else
      pass
    fi
  done
done
[ "$refused" -gt 0 ] || fail "no pair of options is said to be refused"

# --- The examples.  session NAME: runs the "$ COMMAND" lines of the text on
# standard input, each followed by the output it shows, in a directory that
# holds the sample as the default build links it, with the tool as
# `tovrin`.  A first command that reads the sample alone and already
# differs means that the compiler or linker here lays the sample out
# otherwise than the documents' (gcc 12, ld.bfd 2.40): a skip.
mkdir -p "$WORK/bin"
ln -sf "$TOVRIN" "$WORK/bin/tovrin"
session() {
  local name=$1 dir=$WORK/session-$1 line cmd= shown= got first=1
  rm -rf "$dir" && mkdir -p "$dir"
  if ! cc -shared -fPIC -O2 -Wl,--hash-style=gnu -o "$dir/libsample.so" "$ROOT/sample/sample.c" 2>"$dir/cc.err"; then
    skip "$name: cc cannot build the sample: $(head -1 "$dir/cc.err")"
    return
  fi
  # The last command is run by the empty line appended.
  while IFS= read -r line; do
    if [[ $line == '$ '* || -z $line ]]; then
      if [ -n "$cmd" ]; then
        got=$(cd "$dir" && PATH=$WORK/bin:$PATH bash -c "$cmd" 2>&1 | sed 's/[[:space:]]*$//') || true
        if [ "$got" = "$shown" ]; then
          pass
        elif [ "$first" = 1 ] && [[ $cmd != *tovrin* ]]; then
          skip "$name: the sample is laid out otherwise here: '$cmd' gives $(head -1 <<<"$got")"
          return
        else
          fail "$name: '$cmd' gives
$got
where the example shows
$shown"
        fi
        first=0
      fi
      cmd=${line#\$ } shown=
    else
      shown+=${shown:+$'\n'}$(sed 's/[[:space:]]*$//' <<<"$line")
    fi
  done
}
# (Fed by process substitution: a pipe would run it, and its counts, in a
# subshell.)
session "README's example" < <(
  awk '/^## Example/ { e = 1; next } e && /^    \$ / { b = 1 } b && !/^    / { exit } b' "$README" |
    sed 's/^    //'
  echo)
if [ -n "$MAN_TEXT" ]; then
  session "the manual's example" < <(
    awk '/Convert the library itself:|Rename a function and check the result:/ { e = 1; next }
         e && /^ +\$ / { b = 1 } b && !/^ +[^ ]/ { b = e = 0 } b' <<<"$MAN_TEXT" |
      sed -E 's/^ {14}//'
    echo)
fi

# --- The README's packages are .ci/run's.
ci=$(sed -n '/apt-get install/,/^$/p' "$ROOT/.ci/run" | tr -d '\\' | tr -s ' \n' '\n' |
  grep -vE '^(apt-get|install|-y|--no-install-recommends|)$' | sort -u)
readme=$(grep -E '^ +apt-get install ' "$README" | tr -s ' ' '\n' | grep -vE '^(apt-get|install|)$' | sort -u)
diff_pk=$(comm -3 <(echo "$ci") <(echo "$readme") | tr -d '\t' | paste -sd' ')
if [ -n "$ci" ] && [ -z "$diff_pk" ]; then pass; else fail "README's apt-get line and .ci/run's differ: $diff_pk"; fi

finish
