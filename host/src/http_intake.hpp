// Taking in HTTP/1.1 requests on a loopback listener until their heads are whole: the one request
// reader of the app's loopback endpoints (the file endpoint, the automation bridge, the engines'
// automation API). One thread polls the listener and every connection that has not yet sent a whole
// request head. New connections have a budget of their own (the oldest gives way when it is full) and
// a deadline each, so processes that open or trickle connections hold no place that a request with a
// whole head needs. Each whole head goes to the endpoint's handler, which checks it with its own rules
// and answers at once or hands the connection to a thread of its own, under its own limits; a
// kept-alive connection can be handed back to wait for its next head.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "host/file_handle.hpp"
#include "host/result.hpp"

namespace host::http {

struct IntakeOptions {
  std::size_t max_waiting = 64;                  // new connections without a whole head; the oldest gives way
  std::size_t max_head_bytes = 16 * 1024;        // request line + headers + the empty line
  bool bare_lf = true;                           // a head may end with LF LF; false: only CR LF CR LF
  std::chrono::milliseconds head_timeout{5000};  // a new connection, from its accept to its whole head
  std::chrono::milliseconds next_head_timeout{10000};  // a handed-back connection, once its next head began
  std::chrono::milliseconds idle_timeout{30000};       // a handed-back connection with no next request
  int too_large_status = 431;                    // the refusal of a head over max_head_bytes
};

// A connection whose head is whole.
struct Arrival {
  FileHandle fd;                                   // blocking
  std::string bytes;                               // the head and whatever followed it
  std::size_t head_length = 0;                     // of `bytes`
  std::chrono::steady_clock::time_point accepted;  // or handed back
  bool handed_back = false;                        // a kept-alive connection's next request
};

// Called on the intake's thread for each whole head. It must not block: it answers short refusals
// itself (a few hundred bytes into a fresh socket) or hands the connection to another thread.
using ArrivalHandler = std::function<void(Arrival)>;
// The bytes that end a connection refused before its head was whole: `status` 400 (it ended early),
// 408 (its deadline passed) or the too-large status; `began` says whether any byte of a head had come.
// Empty: closed without an answer.
using RefusalText = std::function<std::string(int status, bool began)>;

class Intake {
 public:
  // Takes a bound, listening socket and starts the thread. Fails when no thread or pipe can be made.
  static Result<std::unique_ptr<Intake>> start(FileHandle listener, IntakeOptions options, ArrivalHandler on_arrival,
                                               RefusalText refusal);
  ~Intake();  // stops
  Intake(const Intake&) = delete;
  Intake& operator=(const Intake&) = delete;

  // A kept-alive connection waits for its next head (`rest`: bytes already read after the last
  // request); handed-back connections are not counted against the budget. Closed at once after a
  // stop. Any thread, the handler's included.
  void give_back(FileHandle fd, std::string rest);

  // Ends the thread, then closes the listener (new connections are refused from then on) and every
  // connection still waiting for its head. Connections held elsewhere are their holders'.
  // Idempotent; not from the handler itself.
  void stop();

  struct Impl;

 private:
  explicit Intake(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace host::http
