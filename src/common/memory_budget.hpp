// Size checks for buffers whose size follows from the input. With memory
// overcommit a request far beyond what the machine holds is granted, and the
// process is killed when its pages are touched; asking first turns that into a
// MemoryError the caller can handle. The common layer: usable from every area.
#pragma once

#include <cstdint>
#include <new>
#include <stdexcept>
#include <string>

namespace orvel {

// A refused size: a std::bad_alloc (so it reaches Python as MemoryError) whose
// what() names the buffer and the sizes. The text sits in a std::runtime_error
// because copying that never throws, as an exception's copy must not.
struct MemoryShortage : std::bad_alloc {
    explicit MemoryShortage(const std::string& message) : text(message) {}
    const char* what() const noexcept override { return text.what(); }
    std::runtime_error text;
};

// Bytes of `count` items of `item_bytes` each, and sums of byte counts, both
// saturating at UINT64_MAX: a size too large to count cannot fit either.
std::uint64_t bytes_of(std::uint64_t count, std::uint64_t item_bytes);
std::uint64_t add_bytes(std::uint64_t a, std::uint64_t b);

// Bytes of a rows x cols matrix of doubles (a negative dimension counts as 0).
std::uint64_t matrix_bytes(std::int64_t rows, std::int64_t cols);

// The memory this process can have: physical memory, lowered to the control
// group's limit (cgroup v2 or v1, the smallest along the group's path) and to
// the address-space and data-size limits where they are set. Read on first use.
std::uint64_t memory_budget();

// "rows x cols", for the messages that name a refused buffer's shape.
std::string shape_text(std::int64_t rows, std::int64_t cols);

// Throws MemoryShortage when `bytes` exceed memory_budget(); `what` names the
// buffers in the message.
void require_memory(std::uint64_t bytes, const std::string& what);

}  // namespace orvel
