// Files that another program reads, or that must survive a crash: written to a temporary name
// of their own in the same folder, flushed to the disk, then renamed over the target, so a
// reader sees the old file or the new one and never a part.
#pragma once

#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

namespace tarvik {

// A temporary name beside `target` that no other process or thread picks: the target's name,
// the process id and a counter ("simAPI_input.json.4242-7.tmp").
std::filesystem::path unique_temp_path(const std::filesystem::path& target);

// Pushes what was written to `file` through the C library and the system to the disk
// (fflush, then fsync or FlushFileBuffers). False with errno set when either fails.
bool flush_to_disk(std::FILE* file);

// Renames `from` over `to`. Windows refuses while another process holds `to` open without
// delete sharing; a reader holds it only for its read, so a few short retries (8 × 2 ms) usually
// get through. Empty on success, else the system's reason.
std::string replace_file(const std::filesystem::path& from, const std::filesystem::path& to);

// Writes `content` to `path` whole or not at all. Empty on success, else a text that names the
// file and the system's reason; the temporary file is removed on failure.
std::string write_file_atomically(const std::filesystem::path& path, std::string_view content);

}  // namespace tarvik
