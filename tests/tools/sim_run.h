// Running the simulator as a person runs it, for its tests: its command line, the transcript it
// prints with the time each line came, and its exit status; a scratch folder for scripts.
#pragma once

#include <stdlib.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace simtest {

namespace fs = std::filesystem;

struct Transcript {
    int Exit = -1;
    std::string Output; // standard output and standard error together
    std::vector<std::pair<double, std::string>> Lines; // each line and when it came, in seconds
};

inline std::string Quote(const std::string &text) {
    std::string quoted = "'";
    for (char c : text)
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

// Runs a shell command line, reading its output as it comes.
inline Transcript RunShell(const std::string &commandLine) {
    Transcript run;
    auto start = std::chrono::steady_clock::now();
    FILE *pipe = popen((commandLine + " 2>&1").c_str(), "r");
    if (pipe == nullptr)
        return run;
    char *line = nullptr;
    size_t capacity = 0;
    for (ssize_t n; (n = getline(&line, &capacity, pipe)) > 0;) {
        std::chrono::duration<double> at = std::chrono::steady_clock::now() - start;
        run.Output.append(line, static_cast<size_t>(n));
        std::string text(line, static_cast<size_t>(n));
        if (text.ends_with('\n'))
            text.pop_back();
        run.Lines.push_back({at.count(), text});
    }
    free(line);
    int status = pclose(pipe);
    run.Exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

inline Transcript RunSimulator(const std::vector<std::string> &args) {
    std::string command = Quote(WRENLINK_SIM);
    for (const std::string &arg : args)
        command += " " + Quote(arg);
    return RunShell(command);
}

// A folder of its own under /tmp, removed with everything in it.
class TempFolder {
public:
    TempFolder() {
        char pattern[] = "/tmp/wrenlink-sim-test-XXXXXX";
        if (mkdtemp(pattern) != nullptr)
            path_ = pattern;
    }
    ~TempFolder() {
        std::error_code error;
        if (!path_.empty())
            fs::remove_all(path_, error);
    }
    const fs::path &Path() const { return path_; }
    std::string Write(const fs::path &name, const std::string &content,
                      bool executable = false) const {
        fs::path file = path_ / name;
        fs::create_directories(file.parent_path());
        std::ofstream(file, std::ios::binary) << content;
        if (executable)
            fs::permissions(file, fs::perms::owner_exec, fs::perm_options::add);
        return file.string();
    }

private:
    fs::path path_;
};

// What a run that booted prints last: the shutdown found nothing left behind.
inline const std::string kClean =
    "  clean: no pool, thread, handle, request, device or driver left";

inline bool Contains(const std::vector<std::string> &lines, const std::string &line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

inline std::vector<std::string> LinesOf(const std::string &output) {
    std::istringstream in(output);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

} // namespace simtest
