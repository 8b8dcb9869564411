#include "framework/files.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

namespace vz::fw {

namespace {

// Named temporaries carry this mark, so a later start can tell them from the user's files.
constexpr std::string_view kTempMark = ".vz-tmp-";

std::string temp_name_for(const std::filesystem::path& target) {
    static thread_local std::mt19937_64 rng{std::random_device{}() ^
                                            static_cast<std::uint64_t>(::getpid()) << 32};
    static constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    std::string suffix(10, '0');
    for (auto& c : suffix) c = kDigits[rng() % 36];
    return (target.parent_path() / ("." + target.filename().string() + std::string(kTempMark) + suffix)).string();
}

bool write_all(int fd, std::string_view contents) {
    const char* p = contents.data();
    std::size_t left = contents.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    return true;
}

// Creates a file under a fresh temporary name; with mode 0666 the kernel applies the
// umask, as for any new file.
int create_named(const std::filesystem::path& target, std::string& name) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        name = temp_name_for(target);
        int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    return -1;
}

// Gives an unnamed file a temporary name. Linking through /proc needs no privilege,
// unlike AT_EMPTY_PATH.
bool link_unnamed(int fd, const std::filesystem::path& target, std::string& name) {
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    for (int attempt = 0; attempt < 100; ++attempt) {
        name = temp_name_for(target);
        if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) return true;
        if (errno != EEXIST) return false;
    }
    return false;
}

}  // namespace

namespace detail {

bool write_file_atomically(const std::filesystem::path& target, std::string_view contents, std::string* error,
                           bool unnamed_first) {
    std::string name;  // the temporary's name, once it has one
    int fd = -1;
    auto fail = [&](const std::string& what) {
        int saved = errno;
        if (fd >= 0) ::close(fd);
        if (!name.empty()) ::unlink(name.c_str());
        if (error) *error = what + ": " + std::strerror(saved);
        return false;
    };
    std::error_code ec;
    std::filesystem::create_directories(target.parent_path(), ec);
    const std::string folder = target.parent_path().empty() ? "." : target.parent_path().string();

    // An unnamed file has nothing to leave behind if the process dies while writing.
    // Where the file system has no such files, a named one is used; a later start
    // clears what a crash left of those in the app's own folders.
    bool unnamed = false;
    if (unnamed_first) {
        fd = ::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
        unnamed = fd >= 0;
    }
    if (!unnamed) {
        fd = create_named(target, name);
        if (fd < 0) return fail(target.string());
    }
    // A replaced file keeps its permissions; a new one has what the umask gave it.
    struct stat old {};
    if (::stat(target.c_str(), &old) == 0 && ::fchmod(fd, old.st_mode & 07777) != 0)
        return fail(target.string());
    if (!write_all(fd, contents) || ::fsync(fd) != 0) return fail(target.string());
    if (unnamed && !link_unnamed(fd, target, name)) return fail(target.string());
    if (::close(fd) != 0) {
        fd = -1;
        return fail(target.string());
    }
    fd = -1;
    if (std::rename(name.c_str(), target.c_str()) != 0) return fail(target.string());
    return true;
}

}  // namespace detail

bool write_file_atomically(const std::filesystem::path& target, std::string_view contents, std::string* error) {
    return detail::write_file_atomically(target, contents, error, /*unnamed_first=*/true);
}

std::size_t remove_stale_temporaries(const std::filesystem::path& folder, std::chrono::seconds min_age) {
    std::size_t removed = 0;
    std::error_code ec;
    const auto now = std::filesystem::file_time_type::clock::now();
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string file = it->path().filename().string();
        if (file.size() < 2 || file[0] != '.' || file.find(kTempMark) == std::string::npos) continue;
        std::error_code e;
        if (!it->is_regular_file(e) || e) continue;
        auto when = it->last_write_time(e);
        // A younger one may belong to another instance that is writing it now.
        if (e || now - when < min_age) continue;
        if (std::filesystem::remove(it->path(), e)) ++removed;
    }
    return removed;
}

BoundedRead read_regular_file(const std::filesystem::path& file, std::uintmax_t limit) {
    using Status = BoundedRead::Status;
    BoundedRead r;
    auto fail = [&](Status status, int error = 0) {
        r.status = status;
        r.error = error;
        r.bytes.clear();
        return std::move(r);
    };
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) return fail(Status::stat_failed, errno);
    if (static_cast<std::uintmax_t>(st.st_size) > limit) return fail(Status::too_large);
    auto not_regular = [&](const struct stat& s) {
        r.is_dir = S_ISDIR(s.st_mode);
        return !S_ISREG(s.st_mode);
    };
    if (not_regular(st)) return fail(Status::not_regular);
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return fail(Status::open_failed, errno);
    if (::fstat(fd, &st) != 0) {
        const int error = errno;
        ::close(fd);
        return fail(Status::open_failed, error);
    }
    if (not_regular(st)) {
        ::close(fd);
        return fail(Status::not_regular);
    }
    r.bytes.reserve(static_cast<std::size_t>(std::min<std::uintmax_t>(static_cast<std::uintmax_t>(st.st_size), limit)));
    char buf[1 << 16];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int error = errno;
            ::close(fd);
            return fail(Status::read_failed, error);
        }
        if (n == 0) break;
        if (r.bytes.size() + static_cast<std::size_t>(n) > limit) {
            ::close(fd);
            return fail(Status::too_large);
        }
        r.bytes.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return r;
}

}  // namespace vz::fw
