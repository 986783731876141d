#pragma once
// What the file area and the transfer clients need of the machine's folders:
// folders held open so that nothing along their path can be swapped while an
// operation runs, the files inside them, and the folder requests. The
// platform layer implements it over held directory descriptors and the drive
// map; the file area itself only reads and writes open files.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/error.hpp"
#include "engine/core/fd.hpp"
#include "engine/json/value.hpp"

namespace velmora::files::storage {

// A folder held open for as long as the object lives. Names are single
// components: a valid file name or a partial-transfer name.
class HeldFolder {
public:
    virtual ~HeldFolder() = default;

    // The folder's path as given when it was opened (the Host's display form
    // for requested folders, the local path for the Viewer's own).
    virtual const std::string& path() const = 0;

    // Opens a file in this folder. Links and non-files fail with "Unexpected
    // file type". For writing, the file is locked against every other writer
    // and must have exactly one link ("Hard-linked partial files are not
    // accepted"). With `create_new` the name must be free; a taken name fails
    // with the system's EEXIST as the error's code.
    virtual Result<Fd> open_file(std::string_view name, bool write, bool create_new) const = 0;
    // Whether anything is at `name`, links followed.
    virtual Result<bool> exists(std::string_view name) const = 0;
    // Moves the open file `file`, now at `from`, to `to` without ever replacing
    // anything (EEXIST as the error's code when `to` is taken).
    virtual Status rename_open_file(int file, std::string_view from, std::string_view to) const = 0;
    // Removes `name` when it still is the open file `file`.
    virtual Status remove_open_file(int file, std::string_view name) const = 0;
    // The bytes the caller may still write on the folder's volume.
    virtual Result<std::uint64_t> available_bytes() const = 0;
    // The names of the folder's entries, in one pass over it.
    virtual Result<std::vector<std::string>> entry_names() const = 0;
};

class Folders {
public:
    virtual ~Folders() = default;

    // The root of a file area on the local folder `folder`: made with its
    // parents when missing, links resolved, checked to be a chain of plain
    // folders on a drive. Answers the root's display text.
    virtual Result<std::string> open_root(const std::string& folder) = 0;
    // The folder a request names (empty: the area's root), after the path
    // checks, held.
    virtual Result<std::unique_ptr<HeldFolder>> resolve_directory(std::string_view root, std::string_view path) = 0;
    // The answers of fileList and fileMkdir.
    virtual Result<json::Value> list_directory(std::string_view root, std::string_view path,
                                               std::optional<std::string_view> after) = 0;
    virtual Result<json::Value> make_directory(std::string_view root, std::string_view path,
                                               std::string_view name) = 0;
    // A local folder by its absolute local path, opened component by component
    // without following links and held; its path() is the text given.
    virtual Result<std::unique_ptr<HeldFolder>> open_local_directory(std::string_view local_path) = 0;
};

}  // namespace velmora::files::storage
