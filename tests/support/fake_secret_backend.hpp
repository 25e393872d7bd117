// The user's secret store in memory for tests, one secret per target name, with switches for a store
// that cannot be reached or that throws.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

#include "quillan_credential.hpp"

namespace test_support {

class FakeSecretBackend : public SecretBackend {
 public:
  host::Result<std::optional<std::string>> read(const CredentialEntry& e) override {
    std::lock_guard lock(mu);
    ++reads;
    if (unreachable) return host::make_error("no secret service");
    if (throws) throw std::runtime_error("crashed");
    auto it = secrets.find(e.target);
    if (it == secrets.end()) return std::optional<std::string>{};
    return std::optional<std::string>{it->second};
  }
  host::Status write(const CredentialEntry& e, const std::string& secret) override {
    std::lock_guard lock(mu);
    ++writes;
    if (unreachable) return host::make_error("no secret service");
    secrets[e.target] = secret;
    return {};
  }
  host::Status remove(const CredentialEntry& e) override {
    std::lock_guard lock(mu);
    if (unreachable) return host::make_error("no secret service");
    secrets.erase(e.target);
    return {};
  }
  std::mutex mu;
  std::map<std::string, std::string> secrets;
  bool unreachable = false;
  bool throws = false;
  int reads = 0;
  int writes = 0;
};

}  // namespace test_support
