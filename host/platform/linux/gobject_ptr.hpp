// GObject ownership for the Linux platform code and the GTK back end.
#pragma once

#include <glib-object.h>

#include <memory>

namespace host {

// Owns one GObject reference; drops it when it goes.
struct GObjectUnref {
  void operator()(gpointer p) const {
    if (p) g_object_unref(p);
  }
};
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

// A new reference to `object`, owned.
template <class T>
GObjectPtr<T> retain(T* object) {
  return GObjectPtr<T>(static_cast<T*>(g_object_ref(object)));
}

}  // namespace host
