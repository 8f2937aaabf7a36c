// Owning wrapper for the memory that umockdev resolves out of a client's
// ioctl argument; every device model of the board uses it.
#pragma once

#include <umockdev.h>

#include <cstddef>

namespace emuboard {

struct Resolved {
    UMockdevIoctlData* data = nullptr;
    explicit Resolved(UMockdevIoctlData* d) : data(d) {}
    ~Resolved() {
        if (data) g_object_unref(data);
    }
    Resolved(const Resolved&) = delete;
    Resolved& operator=(const Resolved&) = delete;
    template <class T>
    T* as() {
        return reinterpret_cast<T*>(data->data);
    }
};

// The first `size` bytes the ioctl argument points to.
inline Resolved resolveArg(UMockdevIoctlClient* client, size_t size) {
    return Resolved(umockdev_ioctl_data_resolve(umockdev_ioctl_client_get_arg(client), 0, size, nullptr));
}

}  // namespace emuboard
