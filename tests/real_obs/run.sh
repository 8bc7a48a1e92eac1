#!/usr/bin/env bash
# Runs the real-OBS test (its program first, gtest flags after) in namespaces of its own: a
# network with loopback alone (obs-websocket listens on every interface, and OBS fetches its
# services list online at start-up), a private /tmp (Xvfb's display and lock files, OBS's home)
# and a process tree of its own. Whatever the test leaves running ends with it, also when the
# test fails or is killed: the kernel ends every process of the tree once its first one ends.
set -euo pipefail
test_program=${1:?usage: run.sh path/to/real_obs_test [gtest flags]}
shift
user=()
# As root (CI) the namespaces need nothing more; elsewhere a user namespace grants them.
if ((EUID != 0)); then user=(--map-root-user); fi
# A checkout or build under /tmp stays in sight: each such folder of /tmp is mounted again on
# the private /tmp, from the old one (still open as descriptor 3; a canonical path would name
# the new, empty folder).
keep=()
for p in "$test_program" "${KO_OVERLAY-}" "${KO_OBS_MODULE-}" "$PWD"; do
  p=$(realpath -m -- "$p")
  if [[ $p == /tmp/?* ]]; then
    top=${p#/tmp/}
    keep+=("${top%%/*}")
  fi
done
KEEP_IN_TMP=$(printf '%s\n' "${keep[@]}" | sort -u)
export KEEP_IN_TMP
exec unshare "${user[@]}" --net --mount --pid --fork --kill-child --mount-proc -- \
  bash -c 'set -e; ip link set lo up; exec 3</tmp
    mount -t tmpfs -o mode=1777 real-obs /tmp
    while IFS= read -r top; do
      [[ -z $top ]] || { mkdir -p "/tmp/$top"; mount --no-canonicalize --bind "/proc/self/fd/3/$top" "/tmp/$top"; }
    done <<<"$KEEP_IN_TMP"
    exec 3<&-; "$@"' \
  real-obs "$test_program" "$@"
