// The one way this program owns a C resource: a std::unique_ptr whose
// deleter is the C library's own release function, one alias per C type
// (`Owned<gpiod_chip, gpiod_chip_close>`). A release that needs more than the
// handle (an interface number) is a small deleter struct of its own; shared
// ownership is a std::shared_ptr made from the Owned value, which keeps its
// deleter. Descriptors, which are ints, go through the same unique_ptr with
// `Descriptor` as its pointer type.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <memory>

namespace relaisd {

template <auto Release>
struct ReleasedBy {
    template <typename T>
    void operator()(T* handle) const noexcept {
        Release(handle);
    }
};

template <typename T, auto Release>
using Owned = std::unique_ptr<T, ReleasedBy<Release>>;

// A descriptor number standing in for unique_ptr's pointer; -1 is none.
struct Descriptor {
    int number = -1;
    Descriptor() = default;
    Descriptor(std::nullptr_t) {}
    Descriptor(int n) : number(n) {}  // NOLINT(google-explicit-constructor): FileDescriptor fd(::open(...))
    explicit operator bool() const { return number >= 0; }
    bool operator==(const Descriptor&) const = default;
};

struct CloseDescriptor {
    using pointer = Descriptor;
    void operator()(Descriptor descriptor) const noexcept { ::close(descriptor.number); }
};

// An open file descriptor; `fd.get().number` is the number.
using FileDescriptor = std::unique_ptr<int, CloseDescriptor>;

}  // namespace relaisd
