#pragma once
// Which names may stand for a file or folder inside a session's file area.
// A name is one component, never a path: the rules keep out folder parts,
// names Windows treats specially, our own partial-file names and characters
// that make a name display differently from what it is.

#include <string_view>

namespace velmora::files::storage {

inline constexpr std::size_t kFileNameBytes = 200;

// True for a UTF-8 name of 1 to 200 bytes that is not "." or "..", does not
// begin with ".kz4w-" or ".tarnis-", does not end in a space or a dot, holds
// no control or bidirectional-format character and none of / \ : < > " | ? *,
// and is not a reserved device name (CON, PRN, AUX, NUL, CONIN$, CONOUT$,
// COM0-9, LPT0-9, in any letter case), with or without an extension.
bool is_valid_file_name(std::string_view name);

// True when `name` ends in `extension` (".bmp"), ASCII letters in any case.
bool has_extension(std::string_view name, std::string_view extension);

}  // namespace velmora::files::storage

namespace velmora::clipboard::bundle {

// True for a valid file name that begins with exactly "Velmora clipboard " and
// ends in ".vlclip" in any letter case: the names under which clipboard
// bundles travel through the file area.
bool is_bundle_file_name(std::string_view name);

}  // namespace velmora::clipboard::bundle
