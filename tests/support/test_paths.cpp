/*
 * Returns the source and build paths fixed at compile time.
 */
#include "support/test_paths.hpp"

const char* velmora_test_source_dir() { return VELMORA_SOURCE_PATH; }
const char* velmora_test_binary_dir() { return VELMORA_BINARY_PATH; }
