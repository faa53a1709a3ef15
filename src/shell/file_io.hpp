// Whole-file reads and all-or-nothing file replacement, with error texts that name the path.
#pragma once

#include <string>
#include <string_view>

// The system's text for an errno value ("No such file or directory").
std::string osErrorText(int error_number);

// "operation path: reason", for example "open /x/conf.json: No such file or directory".
std::string osFailure(std::string_view operation, std::string_view path, int error_number);

// The folder that holds `path`: "." for a bare name.
std::string directoryOf(const std::string& path);

struct FileText {
  std::string text;
  std::string error; // empty when read
};

FileText readWholeFile(const std::string& path);

// Puts `text` at `path` by way of a temporary file beside it (mode 0600, flushed to disk) and one
// rename, so the old file is either replaced whole or left exactly as it was; an existing file
// keeps its permission bits. Returns the error text, empty on success.
std::string replaceFile(const std::string& path, std::string_view text);
