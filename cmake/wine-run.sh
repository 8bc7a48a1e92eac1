#!/usr/bin/env bash
# Runs a Windows program under Wine: wine-run.sh PREFIX PROGRAM.exe [ARGS...]
# No dialogs, no debug output, no display, no Mono/Gecko install prompts, and no debugger: Wine
# would start winedbg on an unhandled exception, which prints a backtrace and then ends the
# program with exit status 0, so a test program that crashed would pass. Without it, a crash
# ends the program with the exception's code (5 for an access violation). A missing PREFIX
# is cloned from PREFIX.template, which is made once with wineboot (slow: it copies several
# hundred MB of system DLLs); the clone shares only those DLLs with the template, so
# deleting PREFIX gives the next run a fresh Windows in a second.
set -euo pipefail
prefix=$(realpath -m "$1")
shift
export WINEARCH=win64 WINEDEBUG=-all WINEDLLOVERRIDES='mscoree,mshtml=;winedbg.exe=d'
unset DISPLAY WAYLAND_DISPLAY

if [[ ! -f $prefix/system.reg ]]; then
  template=$prefix.template
  mkdir -p "$(dirname "$prefix")"
  # ctest starts several programs at once: one of them sets up, the others wait.
  exec 9>"$prefix.lock"
  flock 9
  if [[ ! -f $template/system.reg ]]; then
    rm -rf "$template"
    WINEPREFIX=$template wineboot --init >/dev/null 2>&1 || true
    WINEPREFIX=$template wineserver -w
    [[ -f $template/system.reg ]] || { echo "wine-run: wineboot failed" >&2; exit 1; }
  fi
  if [[ ! -f $prefix/system.reg ]]; then
    rm -rf "$prefix" "$prefix.tmp"
    cp -al "$template" "$prefix.tmp"
    # Registry, .ini and user files are written in place: give the clone its own copies.
    (cd "$template" && find . -type f ! -iname '*.dll' ! -iname '*.exe' ! -iname '*.drv' \
      ! -iname '*.sys' ! -iname '*.acm' ! -iname '*.ocx' ! -iname '*.cpl' ! -iname '*.tlb' \
      -exec cp --remove-destination {} "$prefix.tmp/{}" \;)
    mv "$prefix.tmp" "$prefix"
  fi
  exec 9>&-
fi
export WINEPREFIX=$prefix
exec wine "$@"
