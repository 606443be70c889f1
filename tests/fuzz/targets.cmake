# The fuzz targets: one per folder of tests/fuzz/corpus, each built from the
# source file of the same name. scripts/fuzz reads the same folders.
file(GLOB fuzz_corpora LIST_DIRECTORIES true RELATIVE ${CMAKE_SOURCE_DIR}/tests/fuzz/corpus
     ${CMAKE_SOURCE_DIR}/tests/fuzz/corpus/*)
set(FUZZ_TARGETS ${fuzz_corpora})
