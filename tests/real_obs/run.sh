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
exec unshare "${user[@]}" --net --mount --pid --fork --kill-child --mount-proc -- \
  bash -c 'set -e; ip link set lo up; mount -t tmpfs -o mode=1777 real-obs /tmp; "$@"' \
  real-obs "$test_program" "$@"
