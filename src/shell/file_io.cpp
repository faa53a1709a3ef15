// Whole-file reads and all-or-nothing file replacement.
#include "shell/file_io.hpp"

#include <array>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Returns false with errno as the failed write left it, which the caller needs for its error text.
// An empty text writes nothing and succeeds.
bool writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t count = ::write(fd, text.data(), text.size());
    if (count < 0 && errno == EINTR) {
      continue;
    }
    if (count < 0) {
      return false;
    }
    // write may take less than it was offered: if it takes 4096 of 10000 bytes, the next round
    // offers the remaining 5904.
    text.remove_prefix(static_cast<size_t>(count));
  }
  return true;
}

} // namespace

std::string directoryOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) {
    return ".";
  }
  // For "/conf.json" the folder is the root itself; cutting before the slash would give an empty
  // name.
  if (slash == 0) {
    return "/";
  }
  return path.substr(0, slash);
}

std::string osErrorText(int error_number) {
  std::array<char, 256> buffer{};
  // This strerror_r returns the text's address, which may be a static string and not `buffer`, so
  // the returned pointer is the one to use.
  return strerror_r(error_number, buffer.data(), buffer.size());
}

std::string osFailure(std::string_view operation, std::string_view path, int error_number) {
  std::string text(operation);
  text += ' ';
  text += path;
  text += ": ";
  text += osErrorText(error_number);
  return text;
}

FileText readWholeFile(const std::string& path) {
  FileText result;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    result.error = osFailure("open", path, errno);
    return result;
  }
  std::array<char, 8192> buffer{};
  while (true) {
    ssize_t count = ::read(fd, buffer.data(), buffer.size());
    if (count < 0 && errno == EINTR) {
      continue;
    }
    if (count < 0) {
      // Chunks read before the failure stay in `text`, so a caller has to look at `error` first.
      result.error = osFailure("read", path, errno);
      break;
    }
    if (count == 0) {
      break;
    }
    result.text.append(buffer.data(), static_cast<size_t>(count));
  }
  ::close(fd);
  return result;
}

std::string replaceFile(const std::string& path, std::string_view text) {
  const std::string directory = directoryOf(path);
  const size_t slash = path.rfind('/');
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  // The temporary file shares the target's folder because rename cannot cross file systems.
  // "conf.json" gives "./.conf.json.XXXXXX", whose six X's mkostemp replaces in place.
  std::string temp_path = directory + "/." + name + ".XXXXXX";
  // mkostemp creates the file with O_EXCL and mode 0600: the API key is never readable by others.
  int fd = ::mkostemp(temp_path.data(), O_CLOEXEC);
  if (fd < 0) {
    return osFailure("open", path, errno);
  }
  // The errno value comes in as an argument, read before close and unlink can change it.
  auto fail = [&](std::string_view operation, int error_number) {
    ::close(fd);
    ::unlink(temp_path.c_str());
    return osFailure(operation, path, error_number);
  };

  // A file that already exists keeps the permission bits its owner gave it.
  struct stat old_status {};
  if (::stat(path.c_str(), &old_status) == 0 && S_ISREG(old_status.st_mode) &&
      ::fchmod(fd, old_status.st_mode & 07777) != 0) {
    return fail("chmod", errno);
  }
  if (!writeAll(fd, text)) {
    return fail("write", errno);
  }
  // The contents must reach the disk before the rename, or a power cut could leave the final name
  // on an incomplete file.
  if (::fsync(fd) != 0) {
    return fail("sync", errno);
  }
  if (::close(fd) != 0) {
    // Not through `fail`: on Linux the descriptor is gone even when close fails, and closing it
    // again could hit one another thread has just opened.
    int error_number = errno;
    ::unlink(temp_path.c_str());
    return osFailure("close", path, error_number);
  }
  if (::rename(temp_path.c_str(), path.c_str()) != 0) {
    int error_number = errno;
    ::unlink(temp_path.c_str());
    return osFailure("rename", path, error_number);
  }
  // Makes the rename itself survive a power cut; the new file is already in place, so a
  // failure here changes nothing for the caller.
  int directory_fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (directory_fd >= 0) {
    ::fsync(directory_fd);
    ::close(directory_fd);
  }
  return {};
}
