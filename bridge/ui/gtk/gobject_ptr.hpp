#pragma once
// One owner type for the C objects of GLib, GTK and WebKit: the release
// function is part of the type, so whoever holds the pointer frees it once,
// on every path.
#include <glib-object.h>

#include <memory>

namespace ravlek::bridge::ui {

template <auto Release>
struct GRelease {
  template <class T>
  void operator()(T* p) const {
    Release(p);
  }
};

// A pointer owned with its release function (g_object_unref by default).
template <class T, auto Release = &g_object_unref>
using GOwned = std::unique_ptr<T, GRelease<Release>>;

using GCharPtr = GOwned<char, &g_free>;
using GErrorPtr = GOwned<GError, &g_error_free>;

// Takes a reference of its own to a GObject the caller does not own.
template <class T>
GOwned<T> g_object_share(T* object) {
  return GOwned<T>(static_cast<T*>(g_object_ref(object)));
}

}  // namespace ravlek::bridge::ui
