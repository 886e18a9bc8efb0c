// The Linux side of the simulator's bridges: a pseudo-terminal pair whose slave a link names,
// the self-pipe that ends a bridge's waits, writes to the master that wait while it is full, and
// the slave's settings that reach the port with their speeds.
#pragma once

#include <windows.h>

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <optional>
#include <string>
#include <utility>

namespace wrensim {

inline std::string Errno(int error) {
    return std::strerror(error);
}

// A self-pipe that wakes the bridge's threads from poll() when it ends.
class StopSignal {
public:
    StopSignal() {
        if (pipe2(fds_, O_CLOEXEC | O_NONBLOCK) != 0)
            fds_[0] = fds_[1] = -1;
    }
    ~StopSignal() {
        for (int fd : fds_)
            if (fd >= 0)
                close(fd);
    }
    bool Valid() const { return fds_[0] >= 0; }
    void Raise() {
        stopped_ = true;
        char byte = 0;
        [[maybe_unused]] ssize_t n = write(fds_[1], &byte, 1);
    }
    bool Raised() const { return stopped_; }
    int Fd() const { return fds_[0]; }

private:
    int fds_[2] = {-1, -1};
    std::atomic<bool> stopped_{false};
};

// Waits until `fd` is ready for `events` or the bridge ends; false when it ended.
inline bool Await(int fd, short events, const StopSignal &stop, int timeoutMs = -1) {
    pollfd fds[2] = {{fd, events, 0}, {stop.Fd(), POLLIN, 0}};
    while (!stop.Raised()) {
        int n = poll(fds, 2, timeoutMs);
        if (n < 0 && errno == EINTR)
            continue;
        if (n == 0)
            return true; // the caller's timeout: it looks again
        return !stop.Raised() && n > 0;
    }
    return false;
}

// Writes all of `bytes` to the master, waiting while the pseudo-terminal is full: the bridge
// stops taking bytes from its source meanwhile. False when the bridge ended first.
inline bool WriteAll(int master, const char *bytes, size_t size, const StopSignal &stop) {
    while (size > 0) {
        ssize_t n = write(master, bytes, size);
        if (n > 0) {
            bytes += n;
            size -= static_cast<size_t>(n);
        } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
            return false;
        } else if (!Await(master, POLLOUT, stop)) {
            return false;
        }
    }
    return true;
}

// A pseudo-terminal pair whose slave a link at Path names. The bridge holds the slave open
// itself, so that the Linux program may come and go without the master seeing a hang-up, and
// bytes for it wait in the pseudo-terminal until it reads them.
class Pty {
public:
    ~Pty() {
        // Only a link that still names this slave is taken away.
        if (!path_.empty()) {
            char target[256];
            ssize_t n = readlink(path_.c_str(), target, sizeof target - 1);
            if (n > 0 && std::string(target, static_cast<size_t>(n)) == slaveName_)
                unlink(path_.c_str());
        }
        if (slave_ >= 0)
            close(slave_);
        if (master_ >= 0)
            close(master_);
    }

    // Why PATH cannot be a bridge's link; nothing when it can. A link into /dev/pts/ that leads
    // nowhere is what a simulator that was killed left behind: it is replaced.
    static std::optional<std::string> PathRefusal(const std::string &path) {
        struct stat info {};
        if (lstat(path.c_str(), &info) != 0)
            return errno == ENOENT ? std::nullopt
                                   : std::optional<std::string>(path + ": " + Errno(errno));
        if (!S_ISLNK(info.st_mode))
            return path + " exists and is not a link of this simulator's";
        char target[256];
        ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
        std::string to = n > 0 ? std::string(target, static_cast<size_t>(n)) : "";
        struct stat led {};
        if (!to.starts_with("/dev/pts/") || stat(path.c_str(), &led) == 0)
            return path + " exists: a link to " + (to.empty() ? "nothing readable" : to);
        return std::nullopt;
    }

    // Creates the pair, its slave raw, and the link; the reason when that failed.
    std::optional<std::string> Create(const std::string &path, speed_t speed) {
        master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master_ < 0)
            return "no pseudo-terminal: " + Errno(errno);
        char name[128];
        if (grantpt(master_) != 0 || unlockpt(master_) != 0 ||
            ptsname_r(master_, name, sizeof name) != 0)
            return "the pseudo-terminal cannot be unlocked: " + Errno(errno);
        slaveName_ = name;
        slave_ = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (slave_ < 0)
            return "the pseudo-terminal's slave cannot be opened: " + Errno(errno);
        // Raw, so that nothing is echoed back into the port or turned into a signal.
        termios settings{};
        tcgetattr(slave_, &settings);
        cfmakeraw(&settings);
        cfsetspeed(&settings, speed);
        settings.c_cflag |= CLOCAL | CREAD;
        tcsetattr(slave_, TCSANOW, &settings);
        fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
        if (std::optional<std::string> refused = PathRefusal(path))
            return refused;
        unlink(path.c_str()); // a leftover link, if any
        if (symlink(name, path.c_str()) != 0)
            return "the link " + path + " cannot be made: " + Errno(errno);
        path_ = path;
        return std::nullopt;
    }

    int Master() const { return master_; }
    const std::string &Path() const { return path_; }
    const std::string &SlaveName() const { return slaveName_; }
    // The settings the Linux program last made on the slave (the master reads the slave's).
    bool Settings(termios &settings) const { return tcgetattr(master_, &settings) == 0; }

private:
    int master_ = -1, slave_ = -1;
    std::string slaveName_, path_;
};

const std::pair<speed_t, DWORD> kSpeeds[] = {
    {B50, 50},           {B75, 75},           {B110, 110},         {B134, 134},
    {B150, 150},         {B200, 200},         {B300, 300},         {B600, 600},
    {B1200, 1200},       {B1800, 1800},       {B2400, 2400},       {B4800, 4800},
    {B9600, 9600},       {B19200, 19200},     {B38400, 38400},     {B57600, 57600},
    {B115200, 115200},   {B230400, 230400},   {B460800, 460800},   {B500000, 500000},
    {B576000, 576000},   {B921600, 921600},   {B1000000, 1000000}, {B1152000, 1152000},
    {B1500000, 1500000}, {B2000000, 2000000}, {B2500000, 2500000}, {B3000000, 3000000},
    {B3500000, 3500000}, {B4000000, 4000000},
};

inline std::optional<DWORD> BaudOf(speed_t speed) {
    for (const auto &[code, baud] : kSpeeds)
        if (code == speed)
            return baud;
    return std::nullopt;
}

inline speed_t SpeedOf(DWORD baud) {
    for (const auto &[code, rate] : kSpeeds)
        if (rate == baud)
            return code;
    return B9600;
}

// What of the slave's settings reaches the port.
struct LineSettings {
    speed_t Speed = B9600;
    tcflag_t Control = 0; // CSIZE, PARENB, PARODD, CMSPAR, CSTOPB, CRTSCTS
    tcflag_t Input = 0;   // IXON, IXOFF
    cc_t Start = 0, Stop = 0;
    bool operator==(const LineSettings &) const = default;
};

inline LineSettings Relevant(const termios &t) {
    return {cfgetospeed(&t), t.c_cflag & (CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS),
            t.c_iflag & (IXON | IXOFF), t.c_cc[VSTART], t.c_cc[VSTOP]};
}

} // namespace wrensim
