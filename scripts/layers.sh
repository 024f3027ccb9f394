#!/usr/bin/env bash
# Draws the library layers from CMake's own dependency graph into docs/layers.svg (needs graphviz).
# Links implied by others are left out (tred), so each arrow is one step down; an arrow pointing up
# would be a layering fault.
set -euo pipefail
cd "$(dirname "$0")/.."
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
cp cmake/GraphVizLayers.cmake "$out/CMakeGraphVizOptions.cmake"
cmake -S . -B "$out" -DLARKPOST_BUILD_TESTS=OFF -DLARKPOST_BUILD_BENCH=OFF --graphviz="$out/layers.dot" >/dev/null
# CMake's legend explains its node shapes, which say nothing about layers.
sed '/^subgraph clusterLegend {/,/^}/d' "$out/layers.dot" | tred | dot -Tsvg -o docs/layers.svg
echo "docs/layers.svg"
