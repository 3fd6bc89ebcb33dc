#!/bin/sh
# Runs one compile through the compiler cache: compile-launcher.sh <ccache> <compiler> <arguments>.
#
# A precompiled header is compiled from a source that includes its own header, so a .gch left
# from the previous build sits beside it and the cache hashes that stale file into the new one's
# key. A rebuild in a work tree would then never match the first build of a fresh clone (CI), and
# every unit that uses the header would miss with it. The stale .gch is removed first.
previous=
for argument in "$@"; do
  if [ "$previous" = "-o" ]; then
    case "$argument" in *.gch) rm -f "$argument" ;; esac
  fi
  previous=$argument
done
exec "$@"
