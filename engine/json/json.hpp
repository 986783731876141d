#pragma once
// The one JSON module of the system: strict reading, typed records, general values, compact writing.
#include "engine/json/codec.hpp"
#include "engine/json/parser.hpp"
#include "engine/json/value.hpp"
#include "engine/json/writer.hpp"
