// Host-side resources the page holds by number (open files, folder watches), and the table that keeps them.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "host/result.hpp"

namespace host {

using ResourceId = std::uint32_t;

// Something the page refers to by a resource id. The table holds it through a shared pointer: a
// resource stays alive while a task still uses it, and releases what it holds in its destructor
// once the table has dropped it and the last task is done.
class Resource {
 public:
  virtual ~Resource() = default;
  // A short kind name ("fs:file", "fs:watch"), for errors and per-kind clean-up.
  virtual std::string kind() const = 0;
};

// The table of live resources. Each app owns one (App::resources()); the core "resources" module's
// `close` and the plugins that hand out ids share it. Every method may be called from any thread.
class ResourceTable {
 public:
  // Adds a resource held by the page of `webview`; answers its id (never 0, never reused).
  ResourceId add(std::shared_ptr<Resource> resource, std::string webview = {}) {
    std::lock_guard lock(mu_);
    ResourceId id = next_++;
    entries_[id] = Entry{std::move(resource), std::move(webview)};
    return id;
  }

  // The resource of that id, or nullptr.
  std::shared_ptr<Resource> get(ResourceId id) const {
    std::lock_guard lock(mu_);
    auto it = entries_.find(id);
    return it == entries_.end() ? nullptr : it->second.resource;
  }

  // The resource of that id when it is a T, else nullptr.
  template <class T>
  std::shared_ptr<T> get_as(ResourceId id) const {
    return std::dynamic_pointer_cast<T>(get(id));
  }

  // Releases the resource (the "close" command of the page). Fails with
  // "resource id <id> is invalid" when no such resource is held.
  Status close(ResourceId id) {
    std::shared_ptr<Resource> dropped;  // destroyed outside the lock
    {
      std::lock_guard lock(mu_);
      auto it = entries_.find(id);
      if (it == entries_.end()) return make_error("resource id " + std::to_string(id) + " is invalid");
      dropped = std::move(it->second.resource);
      entries_.erase(it);
    }
    return {};
  }

  // Takes every resource of one web view's page out of the table (the page was reloaded or closed);
  // when `kind` is not empty, only resources of that kind. The caller decides where they are released
  // (a watch waits for its thread when it is destroyed: better not on the event thread).
  std::vector<std::shared_ptr<Resource>> take_all_of(const std::string& webview, const std::string& kind = {}) {
    std::vector<std::shared_ptr<Resource>> taken;
    std::lock_guard lock(mu_);
    for (auto it = entries_.begin(); it != entries_.end();) {
      if (it->second.webview == webview && (kind.empty() || it->second.resource->kind() == kind)) {
        taken.push_back(std::move(it->second.resource));
        it = entries_.erase(it);
      } else {
        ++it;
      }
    }
    return taken;
  }

  // Releases every resource of one web view's page at once; answers how many.
  std::size_t close_all_of(const std::string& webview, const std::string& kind = {}) {
    return take_all_of(webview, kind).size();
  }

  std::size_t size() const {
    std::lock_guard lock(mu_);
    return entries_.size();
  }

 private:
  struct Entry {
    std::shared_ptr<Resource> resource;
    std::string webview;
  };
  mutable std::mutex mu_;
  std::map<ResourceId, Entry> entries_;
  ResourceId next_ = 1;
};

}  // namespace host
