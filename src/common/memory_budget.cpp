// The memory budget: what the process can have, read once, and the check
// against it.
#include "common/memory_budget.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <limits>
#include <sstream>
#include <vector>

#include "common/memory_budget_hooks.hpp"

namespace orvel {

namespace {

// As the largest value this is neutral in every std::min below, so a source without a limit needs
// no special case. It also marks a size that overflowed.
constexpr std::uint64_t kUnlimited = std::numeric_limits<std::uint64_t>::max();

// A file that cannot be opened yields empty text rather than an error; cgroup_memory_limit then
// finds no lines and reports no limit.
std::string read_text(const std::string& path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// A limit file holds a byte count, or "max" (v2) for none; a file that is
// missing or unreadable sets no limit either.
std::uint64_t limit_in_file(const std::string& path) {
    std::ifstream in(path);
    std::string word;
    if (!(in >> word) || word == "max") return kUnlimited;
    try {
        std::size_t used = 0;
        const unsigned long long v = std::stoull(word, &used);
        // The whole word must be digits to count: "4096kB" parses as 4096 with used = 4 of 6
        // characters, so it sets no limit. Words that are no number or are out of range make
        // stoull throw and end the same way.
        return used == word.size() ? static_cast<std::uint64_t>(v) : kUnlimited;
    } catch (const std::exception&) {
        return kUnlimited;
    }
}

// The group and its ancestors up to the root: "/a/b" gives "/a/b", "/a", "".
std::vector<std::string> group_and_ancestors(std::string path) {
    while (!path.empty() && path.back() == '/') path.pop_back();
    std::vector<std::string> chain{path};
    while (!path.empty()) {
        const std::size_t slash = path.find_last_of('/');
        // A path with no slash left shrinks to "", so the loop ends and the chain closes with the
        // root entry. "/" was already stripped to "" and gives that entry alone.
        path.resize(slash == std::string::npos ? 0 : slash);
        chain.push_back(path);
    }
    return chain;
}

// A group is also bound by its ancestors' limits, hence the minimum over the chain. Non-root
// entries bring their own leading slash, and the "" entry reads the file directly under dir.
std::uint64_t smallest_limit_along(const std::string& dir, const std::string& group,
                                   const std::string& file) {
    std::uint64_t limit = kUnlimited;
    for (const std::string& g : group_and_ancestors(group))
        limit = std::min(limit, limit_in_file(dir + g + "/" + file));
    return limit;
}

bool names_memory_controller(const std::string& controllers) {
    std::istringstream list(controllers);
    std::string c;
    while (std::getline(list, c, ','))
        if (c == "memory") return true;
    return false;
}

std::uint64_t physical_memory() {
    const long pages = sysconf(_SC_PHYS_PAGES), page = sysconf(_SC_PAGE_SIZE);
    // sysconf returns -1 on failure, which the cast to unsigned would turn into a huge count, so
    // the test comes first.
    if (pages <= 0 || page <= 0) return kUnlimited;
    return bytes_of(static_cast<std::uint64_t>(pages), static_cast<std::uint64_t>(page));
}

// Uses the soft limit (rlim_cur), the one the kernel enforces.
std::uint64_t resource_limit(int resource) {
    rlimit r{};
    if (getrlimit(resource, &r) != 0 || r.rlim_cur == RLIM_INFINITY) return kUnlimited;
    return static_cast<std::uint64_t>(r.rlim_cur);
}

std::uint64_t read_memory_budget() {
    std::uint64_t budget = physical_memory();
    budget = std::min(budget,
                      cgroup_memory_limit(read_text("/proc/self/cgroup"), "/sys/fs/cgroup"));
    budget = std::min(budget, resource_limit(RLIMIT_AS));
    budget = std::min(budget, resource_limit(RLIMIT_DATA));
    return budget;
}

std::string describe_bytes(std::uint64_t bytes) {
    if (bytes == kUnlimited) return "more than 16 EiB";
    char gib[32];
    std::snprintf(gib, sizeof gib, "%.1f", static_cast<double>(bytes) / (1024.0 * 1024.0 * 1024.0));
    return std::to_string(bytes) + " bytes (" + gib + " GiB)";
}

}  // namespace

// Saturation survives chaining: once a product or sum hits the maximum, scaling it by a nonzero
// factor or adding to it keeps it there.
std::uint64_t bytes_of(std::uint64_t count, std::uint64_t item_bytes) {
    std::uint64_t product = 0;
    return __builtin_mul_overflow(count, item_bytes, &product) ? kUnlimited : product;
}

std::uint64_t add_bytes(std::uint64_t a, std::uint64_t b) {
    std::uint64_t sum = 0;
    return __builtin_add_overflow(a, b, &sum) ? kUnlimited : sum;
}

std::uint64_t matrix_bytes(std::int64_t rows, std::int64_t cols) {
    // Tested before the casts, since a negative dimension would become a huge unsigned one.
    if (rows <= 0 || cols <= 0) return 0;
    return bytes_of(bytes_of(static_cast<std::uint64_t>(rows), static_cast<std::uint64_t>(cols)),
                    sizeof(double));
}

std::uint64_t cgroup_memory_limit(const std::string& proc_cgroup, const std::string& mount) {
    std::uint64_t limit = kUnlimited;
    std::istringstream lines(proc_cgroup);
    std::string line;
    while (std::getline(lines, line)) {
        // hierarchy-id:controllers:path; the path may itself hold colons.
        const std::size_t a = line.find(':');
        const std::size_t b = a == std::string::npos ? a : line.find(':', a + 1);
        if (b == std::string::npos) continue;
        const std::string id = line.substr(0, a), controllers = line.substr(a + 1, b - a - 1);
        // Only the first two colons split the line: "4:cpu,memory:/a:b" gives the group "/a:b".
        const std::string group = line.substr(b + 1);
        if (id == "0" && controllers.empty()) {
            // Both mount layouts are tried; the one that is absent has no file to read and leaves
            // the limit as it was.
            for (const char* dir : {"", "/unified"})
                limit = std::min(limit, smallest_limit_along(mount + dir, group, "memory.max"));
        } else if (names_memory_controller(controllers)) {
            limit = std::min(limit, smallest_limit_along(mount + "/memory", group,
                                                         "memory.limit_in_bytes"));
        }
    }
    return limit;
}

std::uint64_t memory_budget() {
    // Initialised once, even with concurrent first callers; limits changed later go unnoticed.
    static const std::uint64_t budget = read_memory_budget();
    return budget;
}

std::string shape_text(std::int64_t rows, std::int64_t cols) {
    return std::to_string(rows) + " x " + std::to_string(cols);
}

// Compares with the whole budget, not with what is still free, and reserves nothing. Buffers that
// live together must therefore be summed into one call. A size equal to the budget passes.
void require_memory(std::uint64_t bytes, const std::string& what) {
    const std::uint64_t budget = memory_budget();
    if (bytes <= budget) return;
    throw MemoryShortage("not enough memory for " + what + ": needs " + describe_bytes(bytes) +
                         ", the process can have " + describe_bytes(budget));
}

}  // namespace orvel
