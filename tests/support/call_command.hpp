// Runs one command of a table the way the bridge does and waits for its answer.
#pragma once

#include <chrono>
#include <future>
#include <memory>
#include <string>

#include "host/command.hpp"

namespace test_support {

// Read outcome only when answered is true. If handled is true and answered is false, the command
// was dispatched but gave no answer in time.
struct CommandAnswer {
  bool handled = false;
  bool answered = false;
  host::Outcome outcome;
};

inline CommandAnswer call_command(const host::CommandTable& table, const std::string& name, host::Json args,
                                  host::App* app = nullptr) {
  // The responder shares ownership of the promise, so an answer that arrives after the ten-second
  // wait still has somewhere to go once this function has returned.
  auto promise = std::make_shared<std::promise<host::Outcome>>();
  auto future = promise->get_future();
  host::CommandCall call;
  call.name = name;
  call.payload = std::move(args);
  call.app = app;
  call.responder = host::Responder([promise](host::Outcome o) { promise->set_value(std::move(o)); });
  CommandAnswer a;
  a.handled = table.dispatch(call);
  if (!a.handled || future.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return a;
  a.answered = true;
  a.outcome = future.get();
  return a;
}

}  // namespace test_support
