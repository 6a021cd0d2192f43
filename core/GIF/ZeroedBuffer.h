#pragma once

#include <cstddef>
#include <new>
#include <sys/mman.h>
#include <utility>

namespace VelkoCore {

// A large zero-filled array that costs only the pages actually touched. The encoder's tables
// (LZW dictionary, histogram slots) are megabytes each but often touched sparsely, and
// they are made afresh for every frame. Anonymous mappings arrive as zero pages from the kernel;
// malloc/calloc would recycle heap memory after the first free and have to memset all of it.
template <class T> class ZeroedBuffer {
public:
    // `hugePages` suits tables that will be touched all over: two faults instead of a thousand
    // and far fewer TLB misses, at the price of zeroing whole 2 MiB pages.
    // `populate` maps every page at once, for tables a task keeps and reuses. A page that is first
    // read and then written costs a second fault, and in a process with many threads that fault
    // flushes the TLB of every CPU running one of them; populated pages never fault.
    explicit ZeroedBuffer(std::size_t count, bool hugePages = false, bool populate = false)
        : bytes_(count * sizeof(T))
    {
        void* p = ::mmap(nullptr, bytes_, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS | (populate ? MAP_POPULATE : 0), -1, 0);
        if (p == MAP_FAILED)
            throw std::bad_alloc();
        if (hugePages)
            ::madvise(p, bytes_, MADV_HUGEPAGE); // advice only; fine if refused
        data_ = static_cast<T*>(p);
    }
    ~ZeroedBuffer()
    {
        if (data_)
            ::munmap(data_, bytes_);
    }
    ZeroedBuffer(ZeroedBuffer&& other) noexcept
        : data_(std::exchange(other.data_, nullptr)), bytes_(other.bytes_)
    {
    }
    ZeroedBuffer& operator=(ZeroedBuffer&& other) noexcept
    {
        std::swap(data_, other.data_);
        std::swap(bytes_, other.bytes_);
        return *this;
    }
    ZeroedBuffer() = default;
    ZeroedBuffer(const ZeroedBuffer&) = delete;
    ZeroedBuffer& operator=(const ZeroedBuffer&) = delete;

    T* data() const { return data_; }
    T& operator[](std::size_t i) const { return data_[i]; }
    std::size_t size() const { return bytes_ / sizeof(T); }
    explicit operator bool() const { return data_ != nullptr; }

private:
    T* data_ = nullptr;
    std::size_t bytes_ = 0;
};

} // namespace VelkoCore
