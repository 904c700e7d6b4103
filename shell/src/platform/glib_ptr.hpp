// Owning wrappers for GLib handles, so every reference is released exactly once.
#pragma once

#include <glib-object.h>

#include <memory>

namespace ardil::platform {

struct GObjectUnref {
  void operator()(gpointer p) const {
    if (p) g_object_unref(p);
  }
};
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

struct GErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
using GErrorPtr = std::unique_ptr<GError, GErrorFree>;

struct GFree {
  void operator()(gpointer p) const { g_free(p); }
};
using GCharPtr = std::unique_ptr<gchar, GFree>;

struct GBytesUnref {
  void operator()(GBytes* b) const { g_bytes_unref(b); }
};
using GBytesPtr = std::unique_ptr<GBytes, GBytesUnref>;

struct GVariantUnref {
  void operator()(GVariant* v) const { g_variant_unref(v); }
};
using GVariantPtr = std::unique_ptr<GVariant, GVariantUnref>;

// Takes ownership of a floating or full reference returned by a GObject constructor.
template <class T>
GObjectPtr<T> adopt(T* p) {
  if (p && g_object_is_floating(p)) g_object_ref_sink(p);
  return GObjectPtr<T>(p);
}

// For out-parameters: `GError* e = nullptr; f(&e); auto err = take(e);`
inline GErrorPtr take(GError* e) { return GErrorPtr(e); }

}  // namespace ardil::platform
