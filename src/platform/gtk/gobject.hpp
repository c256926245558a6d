// Owners for GLib memory and GObject references, so that no early return leaks one.
#pragma once

#include <glib-object.h>

#include <memory>
#include <string>
#include <utility>

namespace platform::gtk {

// One strong reference to a GObject.
template <typename T> class Ref {
  public:
    Ref() = default;
    // Takes over a reference the caller owns (a "transfer full" result).
    static Ref adopt(T* object) {
        Ref r;
        r.m_object = object;
        return r;
    }
    // Adds a reference of its own.
    static Ref share(T* object) { return adopt(object ? static_cast<T*>(g_object_ref(object)) : nullptr); }
    ~Ref() { reset(); }
    Ref(Ref&& other) noexcept : m_object(std::exchange(other.m_object, nullptr)) {}
    Ref& operator=(Ref&& other) noexcept {
        if (this != &other) {
            reset();
            m_object = std::exchange(other.m_object, nullptr);
        }
        return *this;
    }
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;

    T* get() const { return m_object; }
    explicit operator bool() const { return m_object != nullptr; }
    void reset() {
        if (m_object)
            g_object_unref(std::exchange(m_object, nullptr));
    }

  private:
    T* m_object = nullptr;
};

struct GFreeDeleter {
    void operator()(void* p) const { g_free(p); }
};
using GText = std::unique_ptr<char, GFreeDeleter>;

struct GErrorDeleter {
    void operator()(GError* e) const { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, GErrorDeleter>;

inline std::string take_text(char* text) {
    GText owner(text);
    return owner ? std::string(owner.get()) : std::string();
}

} // namespace platform::gtk
