// loadEnvironmentFile: read the file whole, parse it, then fill in what the environment lacks.

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <set>
#include <system_error>

#include "envfile/env_file.hpp"

extern char** environ;

namespace pingbot::envfile {

namespace {

class FileDescriptor {
  public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    [[nodiscard]] int get() const { return fd_; }

  private:
    int fd_;
};

Error systemError(std::string_view operation, const std::string& path, int code) {
    return Error(ErrorKind::io,
                 fmt::format("{} {}: {}", operation, path, std::generic_category().message(code)));
}

Result<std::string> readWholeFile(const std::string& path) {
    int fd = -1;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return fail(systemError("open", path, errno));
    const FileDescriptor file(fd);

    std::string bytes;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(file.get(), buffer, sizeof buffer);
        if (n == 0) return bytes;
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(systemError("read", path, errno));  // EISDIR for a directory
        }
        bytes.append(buffer, static_cast<size_t>(n));
    }
}

// The names the environment holds now: each entry's text before its first "=".
std::set<std::string, std::less<>> presentNames() {
    std::set<std::string, std::less<>> names;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        names.emplace(text.substr(0, text.find('=')));
    }
    return names;
}

// setenv would cut such a pair at the NUL, or refuse it; the file cannot express it, so skip it.
bool environmentCanHold(const std::string& name, const std::string& value) {
    return !name.empty() && name.find_first_of(std::string_view("=\0", 2)) == std::string::npos &&
           value.find('\0') == std::string::npos;
}

}  // namespace

Result<> loadEnvironmentFile(const std::string& path) {
    TRY_ASSIGN(bytes, readWholeFile(path));
    TRY_ASSIGN(table, parseEnvironmentText(bytes));

    // The environment the process was started with wins over the file.
    const auto present = presentNames();
    for (const auto& [name, value] : table) {
        if (present.contains(name) || !environmentCanHold(name, value)) continue;
        (void)::setenv(name.c_str(), value.c_str(), 1);
    }
    return {};
}

}  // namespace pingbot::envfile
