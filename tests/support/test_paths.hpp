#pragma once
// Where the tests find the source tree and the build tree. Every test source
// sees VELMORA_SOURCE_DIR and VELMORA_BINARY_DIR as calls to these, so the
// compile commands do not carry the checkout's location and a compiler cache
// serves every checkout alike; only test_paths.cpp is built with the paths.
// Global names: this header is included into every test source, and a
// namespace here would change what unqualified names there mean.

const char* velmora_test_source_dir();
const char* velmora_test_binary_dir();
