// A small obs-websocket 5 server that stands in for OBS Studio: the JSON subprotocol, Hello with
// or without authentication, Identify checking, and the requests the overlay sends
// (GetCurrentProgramScene, GetInputList, CreateInput, SetSceneItemTransform). It records what it
// is asked, and can be told to fail requests or to mix other messages into its answers.
//
// Stop (and so the destructor) runs on the io_context's thread or while it is not running; the
// other calls are safe from any thread.
#pragma once

#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/error.hpp"

namespace fakeobs {

// One request as the server received it.
struct Request {
  std::string type;
  std::string data;  // "requestData" as JSON text; empty when the request had none
  std::string id;    // "requestId"
};

struct Options {
  std::string password{};             // empty: authentication off
  std::string scene = "Scene";        // the current program scene
  std::vector<std::string> inputs{};  // inputs that exist from the start
  int hello_op = 0;                   // op of the first message; negative: send nothing at all
  bool noise = false;                 // precede each answer by a foreign answer and an event
  bool binary = false;                // send every message as a binary frame
  bool chatter = false;  // once identified: sends events without pause, reads and answers nothing
  std::function<void(const Request&)> on_request{};  // told of every request
  std::string refusal = "Authentication failed.";    // the close reason for a wrong password
};

class Server {
 public:
  // Listens on 127.0.0.1:port (0 picks a free port) and serves on `io`.
  static core::Result<std::unique_ptr<Server>> Start(boost::asio::io_context& io, Options opts,
                                                     std::uint16_t port = 0);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  std::uint16_t port() const;
  std::string url() const;  // "ws://localhost:" + port

  std::vector<Request> requests() const;
  std::vector<std::string> inputs() const;
  // The "d" of every Identify received, as JSON text.
  std::vector<std::string> identifies() const;
  // The Sec-WebSocket-Protocol header of every upgrade request.
  std::vector<std::string> protocols() const;

  // From now on answers every request of `type` after the next `after` of them with result
  // false, `code` and `comment`.
  void FailRequests(std::string type, int code, std::string comment, int after = 0);

  // Stops listening and drops every connection.
  void Stop();

  struct State;

 private:
  explicit Server(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

}  // namespace fakeobs
