#!/bin/sh
# How this host runs an i386 program, printed as one line: "native", the
# emulator's command line ("qemu-i386 -L /"), or "none: REASON".  An x86-64
# kernel runs i386 programs only when built with IA-32 emulation; elsewhere
# execve refuses them ("Exec format error"), and qemu-i386 runs them with
# the host's own i386 libraries.  DIR (created) holds the probe.
dir=${1:?usage: i386-probe.sh DIR}
mkdir -p "$dir" || exit 1
printf '#include <stdio.h>\nint main(void) { printf("%%zu", sizeof(void *)); return 0; }\n' >"$dir/probe.c"
if ! gcc -m32 -o "$dir/probe" "$dir/probe.c" 2>"$dir/probe.log"; then
  echo "none: gcc -m32 cannot build a program ($(head -1 "$dir/probe.log"))"
elif [ "$("$dir/probe" 2>/dev/null)" = 4 ]; then
  echo native
elif ! command -v qemu-i386 >/dev/null; then
  echo "none: not natively, and qemu-i386 is not installed"
elif [ "$(qemu-i386 -L / "$dir/probe" 2>"$dir/probe.log")" = 4 ]; then
  echo "qemu-i386 -L /"
else
  echo "none: not natively, nor under qemu-i386 -L / ($(head -1 "$dir/probe.log"))"
fi
