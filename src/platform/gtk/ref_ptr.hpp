#pragma once
// Ownership of GLib-style references: one template, `ref_ptr<T, ref, unref>`, holds
// one reference (or the one owner, for types that cannot be shared) and drops it on
// scope exit. The aliases below name every kind the layer owns: GObjects, GBytes,
// GVariant, GError, libsecret's SecretValue and g_free'd strings. No bare unref or
// g_free at call sites.
#include <glib-object.h>

#include <string>
#include <type_traits>
#include <utility>

namespace tessary::platform::gtk {

// `Ref` adds a reference (nullptr: the type has one owner only, so the pointer
// moves but is not copied); `Unref` drops it.
template <typename T, auto Ref, auto Unref>
class ref_ptr {
  static constexpr bool shared = !std::is_null_pointer_v<decltype(Ref)>;

 public:
  ref_ptr() = default;
  // Takes over a reference the caller already owns (a *_new() result).
  explicit ref_ptr(T* owned) noexcept : ptr_(owned) {}
  // Adds a reference of its own to a borrowed pointer.
  static ref_ptr ref(T* borrowed) requires shared {
    if (borrowed) Ref(borrowed);
    return ref_ptr(borrowed);
  }
  ref_ptr(const ref_ptr& o) requires shared : ptr_(o.ptr_) {
    if (ptr_) Ref(ptr_);
  }
  ref_ptr(ref_ptr&& o) noexcept : ptr_(std::exchange(o.ptr_, nullptr)) {}
  ref_ptr& operator=(ref_ptr&& o) noexcept {
    reset(std::exchange(o.ptr_, nullptr));
    return *this;
  }
  ref_ptr& operator=(const ref_ptr& o) requires shared {
    if (this != &o) *this = ref_ptr(o);
    return *this;
  }
  ~ref_ptr() { reset(); }

  T* get() const noexcept { return ptr_; }
  explicit operator bool() const noexcept { return ptr_ != nullptr; }
  T* operator->() const noexcept { return ptr_; }
  // Gives the reference up to the caller.
  [[nodiscard]] T* release() noexcept { return std::exchange(ptr_, nullptr); }
  void reset(T* owned = nullptr) noexcept {
    if (T* old = std::exchange(ptr_, owned)) Unref(old);
  }
  // For a C out-parameter (GError**, gchar**): drops what is held, then lets the
  // callee store a new owned pointer.
  T** out() noexcept {
    reset();
    return &ptr_;
  }

 private:
  T* ptr_ = nullptr;
};

namespace detail {
inline void object_ref(gpointer p) { g_object_ref(p); }
inline void object_unref(gpointer p) { g_object_unref(p); }
inline void error_free(GError* e) { g_error_free(e); }
inline void free_text(char* p) { g_free(p); }
}  // namespace detail

template <typename T>
using GObjectPtr = ref_ptr<T, detail::object_ref, detail::object_unref>;
using GBytesPtr = ref_ptr<GBytes, g_bytes_ref, g_bytes_unref>;
using GVariantPtr = ref_ptr<GVariant, g_variant_ref, g_variant_unref>;
using GErrorPtr = ref_ptr<GError, nullptr, detail::error_free>;
using GCharPtr = ref_ptr<char, nullptr, detail::free_text>;

inline std::string error_text(const GError* e) { return e && e->message ? e->message : "unknown error"; }

}  // namespace tessary::platform::gtk
