# Options for `cmake --graphviz` as scripts/layers.sh runs it: the program's own libraries only, so
# the picture shows the layers and nothing else.
set(GRAPHVIZ_GRAPH_NAME "larkpost")
set(GRAPHVIZ_EXTERNAL_LIBS FALSE)
set(GRAPHVIZ_GENERATE_PER_TARGET FALSE)
set(GRAPHVIZ_GENERATE_DEPENDERS FALSE)
set(GRAPHVIZ_IGNORE_TARGETS "_tests$" "^test_support$" "^bench_" "^fuzz_" "^ui_screenshots$" "^ui_objects$")
