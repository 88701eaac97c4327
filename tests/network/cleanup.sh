#!/usr/bin/env bash
# Removes the named namespaces whose names start with $1 (one run's prefix), and whatever still runs in them.
prefix=${1:?prefix}
for ns in $(ip netns list | awk '{print $1}' | grep "^$prefix" || true); do
  for pid in $(ip netns pids "$ns" 2>/dev/null); do kill -9 "$pid" 2>/dev/null || true; done
  ip netns del "$ns" 2>/dev/null || true
done
