// The loopback stand-in of the cloud archive service (e2e/lib/quillan-standin.js) run for a C++ test:
// started with Node on a free port over a data folder, its test controls called over HTTP, and ended
// with the object.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "host/process.hpp"

namespace test_support {

class QuillanStandin {
 public:
  using Json = nlohmann::json;

  explicit QuillanStandin(const std::string& data_dir, int port = 0) {
    host::process::SpawnOptions o;
    o.program = "node";
    o.search_path = true;
    o.args = {std::string(VORN_SOURCE_DIR) + "/e2e/lib/quillan-standin.js", "--data", data_dir, "--port", std::to_string(port),
              "--exit-with-stdin"};
    auto child = host::process::Child::spawn(o);
    if (!child) {
      ADD_FAILURE() << child.error();
      return;
    }
    child_ = *child;
    child_->read_output([this](host::process::OutputEvent e) {
      std::lock_guard lock(mu_);
      if (e.kind == host::process::OutputKind::Stdout && url_.empty()) {
        Json line = Json::parse(e.data, nullptr, false);
        if (line.is_object() && line.contains("url")) url_ = line["url"].get<std::string>();
      }
      if (e.kind == host::process::OutputKind::Stderr) stderr_ += e.data;
      if (e.kind == host::process::OutputKind::Terminated) ended_ = true;
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(20), [&] { return !url_.empty() || ended_; });
    if (url_.empty()) ADD_FAILURE() << "the stand-in did not start: " << stderr_;
    auto colon = url_.rfind(':');
    if (colon != std::string::npos) port_ = std::stoi(url_.substr(colon + 1));
  }
  ~QuillanStandin() { stop(); }
  QuillanStandin(const QuillanStandin&) = delete;
  QuillanStandin& operator=(const QuillanStandin&) = delete;

  // Ends the service (a test of an unreachable service); waits for its end.
  void stop() {
    if (!child_) return;
    child_->close_stdin();
    if (!child_->wait_until(host::process::Clock::now() + std::chrono::seconds(5))) child_->kill();
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(5), [&] { return ended_; });
    child_.reset();
  }

  const std::string& url() const { return url_; }
  int port() const { return port_; }

  // A test control (POST /_control/<name>); the parsed answer.
  Json control(const std::string& name, const Json& body = Json::object()) {
    httplib::Client http("127.0.0.1", port_);
    auto r = http.Post("/_control/" + name, body.dump(), "application/json");
    if (!r) return Json();
    return Json::parse(r->body, nullptr, false);
  }
  Json state() {
    httplib::Client http("127.0.0.1", port_);
    auto r = http.Get("/_control/state");
    return r ? Json::parse(r->body, nullptr, false) : Json();
  }

 private:
  std::shared_ptr<host::process::Child> child_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string url_, stderr_;
  int port_ = 0;
  bool ended_ = false;
};

}  // namespace test_support
