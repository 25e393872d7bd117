// A test with the app started on the mock back end with the app's real context (embedded front end,
// configuration and permission tables). The window "main" exists once SetUp has run.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "app_context.hpp"
#include "backend/mock/mock_backend.hpp"
#include "host/app.hpp"

namespace test_support {

class MockAppTest : public ::testing::Test {
 protected:
  // What a test adds to the builder (plugins, handlers, state) before the app starts.
  virtual void configure(host::Builder&) {}

  // A fixture that does more first or afterwards calls this as ASSERT_NO_FATAL_FAILURE(MockAppTest::SetUp()).
  void SetUp() override {
    auto ctx = vorn::build_app_context(vorn::frontend_assets());
    ASSERT_TRUE(ctx.ok()) << ctx.error();
    context_ = std::move(*ctx);
    backend_ = std::make_shared<host::MockBackend>();
    builder_.backend(backend_);
    configure(builder_);
    auto st = builder_.start(context_.host_context());
    ASSERT_TRUE(st.ok()) << st.error();
    backend_->run_pending();  // creates the window "main"
  }

  vorn::AppContext context_;
  std::shared_ptr<host::MockBackend> backend_;
  host::Builder builder_;
};

}  // namespace test_support
