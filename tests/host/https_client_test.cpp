// The HTTPS client's redirect check against a loopback server: a redirect is followed only when its
// target passes the caller's check, and a refused target is never contacted.
#include "host/https_client.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <memory>
#include <thread>

#include "support/temp_dir.hpp"
#include "support/test_certificates.hpp"

namespace {

class HttpsRedirects : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(test_support::make_test_certificates(dir_.path()), "");
    server_ = std::make_unique<httplib::SSLServer>((dir_.path() / "server.pem").c_str(), (dir_.path() / "server.key").c_str());
    // /to/<host> redirects to /final on that host name (both names reach this server).
    server_->Get(R"(/to/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
      res.set_redirect(std::string(req.matches[1]) == "http" ? "http://127.0.0.1:" + std::to_string(port_) + "/final"
                                                              : "https://" + std::string(req.matches[1]) + ":" + std::to_string(port_) + "/final");
    });
    server_->Get("/loop", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/loop"); });
    server_->Get("/final", [this](const httplib::Request&, httplib::Response& res) {
      ++final_hits_;
      res.set_content("landed", "text/plain");
    });
    port_ = server_->bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
  }
  void TearDown() override {
    server_->stop();
    thread_.join();
  }

  // GETs `path`, allowing redirects to 127.0.0.1 only when `checked`; the body, or the error text.
  std::string fetch(const std::string& path, bool checked) {
    host::HttpsOptions o;
    o.ca_file = (dir_.path() / "ca.pem").string();
    o.connect_timeout_seconds = 5;
    o.total_timeout = 20;
    std::string body;
    o.on_data = [&](const char* d, std::size_t n) {
      body.append(d, n);
      return true;
    };
    if (checked) o.allow_redirect = [](const std::string& url) { return url.rfind("https://127.0.0.1:", 0) == 0; };
    auto reply = host::https_get("https://127.0.0.1:" + std::to_string(port_) + path, o);
    if (!reply.ok()) return "error: " + reply.error();
    return std::to_string(reply.value().status) + " " + body;
  }

  test_support::TempDir dir_{"https-redirects"};
  std::unique_ptr<httplib::SSLServer> server_;
  std::thread thread_;
  int port_ = 0;
  std::atomic<int> final_hits_{0};
};

}  // namespace

TEST_F(HttpsRedirects, FollowsOnlyTargetsThatPassTheCheck) {
  EXPECT_EQ(fetch("/to/127.0.0.1", true), "200 landed");
  EXPECT_EQ(final_hits_.load(), 1);

  std::string refused = fetch("/to/localhost", true);
  EXPECT_NE(refused.find("redirects to an address that is not allowed"), std::string::npos) << refused;
  EXPECT_EQ(final_hits_.load(), 1) << "a refused target is never requested";

  // Plain HTTP is refused even where the check would pass it; endless redirects stop.
  EXPECT_NE(fetch("/to/http", true).find("not allowed"), std::string::npos);
  EXPECT_NE(fetch("/loop", true).find("too many redirects"), std::string::npos);

  // Without a check the client follows HTTPS redirects itself, as before.
  EXPECT_EQ(fetch("/to/localhost", false), "200 landed");
  EXPECT_EQ(final_hits_.load(), 2);
}
