#pragma once
// Test helpers for running the real binaries: a temporary directory, and a child process with a
// controlled environment whose output is captured. The child is always ended with the object.

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace pingbot::testing {

// A fresh directory under the system's temporary directory, removed with its contents.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    [[nodiscard]] const std::string& path() const { return path_; }
    // Writes `bytes` to path()/name and returns the full path.
    std::string write(const std::string& name, const std::string& bytes) const;

  private:
    std::string path_;
};

struct ProcessOptions {
    std::vector<std::string> arguments{};              // argv[1...]
    std::string workingDirectory{};                    // empty: the current one
    std::map<std::string, std::string> environment{};  // the whole environment of the child
    bool readersGone = false;  // standard output and error are pipes that nobody reads any more
    // Standard output (or error) is a pipe that stays open but is full and never read: each write
    // of the child blocks. Nothing is captured from it.
    bool outputNobodyReads = false;
    bool errorNobodyReads = false;
    bool errorIntoOutput = false;  // standard error is standard output's pipe, as after "2>&1"
    // When set, standard output (or error) is appended to this file instead of a pipe.
    std::string outputFile{};
    std::string errorFile{};
    // Set in the child before it starts the program.
    struct Limit {
        int resource = 0;  // RLIMIT_...
        rlim_t soft = 0;
        rlim_t hard = 0;
    };
    std::vector<Limit> limits{};
};

// The environment a test child starts with: PATH and HOME only, plus `extra`.
[[nodiscard]] std::map<std::string, std::string> minimalEnvironment(
    const std::map<std::string, std::string>& extra = {});

class ChildProcess {
  public:
    ChildProcess(const std::string& program, const ProcessOptions& options);
    ~ChildProcess();  // kills and reaps the child if it still runs
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    [[nodiscard]] pid_t pid() const { return pid_; }
    void signal(int number) const;
    // Writes to the child's standard input.
    void writeInput(const std::string& bytes) const;
    void closeInput();

    // Waits for the exit; the exit status (or 128 + signal), or none when `limit` passed first.
    std::optional<int> wait(std::chrono::milliseconds limit);

    // Everything the child has written so far to each stream (drains the pipes first).
    std::string standardOutput();
    std::string standardError();

    // Waits until standard output (or error) contains `text`; false when `limit` passed first.
    bool waitForOutput(const std::string& text, std::chrono::milliseconds limit,
                       bool fromError = false);

  private:
    void drain(int timeoutMs);

    pid_t pid_ = -1;
    int stdinFd_ = -1, stdoutFd_ = -1, stderrFd_ = -1;
    std::vector<int> unreadFds_;  // read ends kept open and never read
    std::string out_, err_;
    std::optional<int> status_;
};

struct ProcessResult {
    int status = -1;  // exit status, or 128 + signal, or -1 when it did not end in time
    std::string standardOutput;
    std::string standardError;
};

// The first sanitizer report in a child's standard error (from its first line to the end), or
// empty when there is none. A sanitized child reports on its standard error and ends with the
// options' exit code only if it ends by itself, so tests look at the text as well.
[[nodiscard]] std::string sanitizerReport(const std::string& standardError);

// Runs the program to its end (killed after `limit`).
ProcessResult runToEnd(const std::string& program, const ProcessOptions& options,
                       std::chrono::milliseconds limit = std::chrono::seconds(30));

}  // namespace pingbot::testing
