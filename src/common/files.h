#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "common/error.h"

namespace nbr::common {

// Lexical cleaning of a slash-separated path: collapses "//", removes "." segments, resolves
// ".." against the preceding segment; "" becomes ".". No file system access.
std::string cleanPath(std::string_view path);

// The folder part of a path, cleaned ("/a/b" -> "/a", "b" -> ".").
std::string parentDir(std::string_view path);

std::string joinPath(std::string_view a, std::string_view b);

// Whether the absolute `path` names `folder` or something below it, compared after cleaning
// (lexically: links are not resolved).
bool isWithin(std::string_view path, std::string_view folder);

// Replaces `path` with `data`: writes a temporary file in the same folder, sets `mode`,
// flushes it to disk, renames it over the target and removes the temporary on every failure.
Status replaceFileAtomically(const std::string& path, std::string_view data, mode_t mode);

// Reads a whole file of at most `limit` bytes (a larger one is an error).
Result<std::string> readFileLimited(const std::string& path, size_t limit);

// Creates a folder and its parents with `mode` (existing folders are left as they are).
Status makeDirs(const std::string& path, mode_t mode);

}  // namespace nbr::common
