/*
 * Runs a WebSocket server on the loopback address that plays the server side of the obs-websocket
 * protocol for tests. Start() listens and spawns the accept loop, which spawns one coroutine per
 * connection; that coroutine takes the upgrade, sends the hello, checks the identify message and
 * then answers requests one by one through State::handle. All connections share one State, whose
 * mutex guards the recorded traffic, the inputs and the scripted failures. The coroutines hold
 * State by shared_ptr, so it can outlive the Server, while Stop() ends them by closing their
 * sockets.
 */
#include "fake-obs/fake_obs.hpp"

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <map>
#include <mutex>
#include <optional>
#include <set>

#include "json/json.hpp"
#include "platform/platform.hpp"
#include "wire/wire.hpp"

namespace fakeobs {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Stream = wire::WsStream;
// Makes an awaited operation return its error code as a value instead of throwing it.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

namespace {

// obs-websocket request status codes used here.
constexpr int kSuccess = 100;
constexpr int kUnknownRequestType = 204;
constexpr int kMissingRequestField = 300;
constexpr int kResourceNotFound = 600;
constexpr int kResourceAlreadyExists = 601;
// obs-websocket close codes.
constexpr std::uint16_t kNotIdentified = 4007;
constexpr std::uint16_t kAuthenticationFailed = 4009;

// The outer frame of each message. The payload stays raw JSON because its type is known only once
// op has been looked at. The default op of -1 matches no operation handled here, so it also stands
// for a message that could not be parsed.
struct envelope {
  int op = -1;
  json::Raw d;
};
// The argument carries only a type, which picks the overload for that struct. The quoted names are
// the keys on the wire, so renaming one changes the protocol, while renaming a member does not.
constexpr auto jsonFields(std::type_identity<envelope>) {
  return std::tuple{json::F("op", &envelope::op), json::F("d", &envelope::d)};
}

struct authChallenge {
  std::string challenge;
  std::string salt;
};
constexpr auto jsonFields(std::type_identity<authChallenge>) {
  return std::tuple{json::F("challenge", &authChallenge::challenge),
                    json::F("salt", &authChallenge::salt)};
}

struct helloData {
  std::string obsWebSocketVersion = "5.0.0";
  int rpcVersion = 1;
  // Set only when the options hold a password.
  std::optional<authChallenge> authentication;
};
constexpr auto jsonFields(std::type_identity<helloData>) {
  return std::tuple{json::F("obsWebSocketVersion", &helloData::obsWebSocketVersion),
                    json::F("rpcVersion", &helloData::rpcVersion),
                    json::F("authentication", &helloData::authentication)};
}

struct identifyData {
  int rpcVersion = 0;
  // An empty optional compares unequal to any string, so a client that sends no authentication
  // fails the password check.
  std::optional<std::string> authentication;
};
constexpr auto jsonFields(std::type_identity<identifyData>) {
  return std::tuple{json::F("rpcVersion", &identifyData::rpcVersion),
                    json::F("authentication", &identifyData::authentication)};
}

struct identifiedData {
  int negotiatedRpcVersion = 1;
};
constexpr auto jsonFields(std::type_identity<identifiedData>) {
  return std::tuple{json::F("negotiatedRpcVersion", &identifiedData::negotiatedRpcVersion)};
}

// A member may share its struct's name only while the struct has no user-declared constructor;
// adding one would stop this compiling. The same goes for responseData and eventData.
struct requestData {
  std::string requestType;
  std::string requestId;
  json::Raw requestData;
};
constexpr auto jsonFields(std::type_identity<requestData>) {
  return std::tuple{json::F("requestType", &requestData::requestType),
                    json::F("requestId", &requestData::requestId),
                    json::F("requestData", &requestData::requestData)};
}

struct status {
  bool result = true;
  int code = kSuccess;
  std::optional<std::string> comment;
};
constexpr auto jsonFields(std::type_identity<status>) {
  return std::tuple{json::F("result", &status::result), json::F("code", &status::code),
                    json::F("comment", &status::comment)};
}

struct responseData {
  std::string requestType;
  std::string requestId;
  status requestStatus;
  // Empty for a refusal, and for a success that has nothing to return.
  std::optional<json::Raw> responseData;
};
constexpr auto jsonFields(std::type_identity<responseData>) {
  return std::tuple{json::F("requestType", &responseData::requestType),
                    json::F("requestId", &responseData::requestId),
                    json::F("requestStatus", &responseData::requestStatus),
                    json::F("responseData", &responseData::responseData)};
}

struct eventData {
  std::string eventType;
  int eventIntent = 0;
  json::Raw eventData;
};
constexpr auto jsonFields(std::type_identity<eventData>) {
  return std::tuple{json::F("eventType", &eventData::eventType),
                    json::F("eventIntent", &eventData::eventIntent),
                    json::F("eventData", &eventData::eventData)};
}

struct createInputData {
  std::string sceneName;
  std::string inputName;
  std::string inputKind;
  json::Raw inputSettings;
};
constexpr auto jsonFields(std::type_identity<createInputData>) {
  return std::tuple{json::F("sceneName", &createInputData::sceneName),
                    json::F("inputName", &createInputData::inputName),
                    json::F("inputKind", &createInputData::inputKind),
                    json::F("inputSettings", &createInputData::inputSettings)};
}

struct transformData {
  std::string sceneName;
  // Issued ids start at 1, so a request that leaves the id out never matches an item.
  std::int64_t sceneItemId = -1;
};
constexpr auto jsonFields(std::type_identity<transformData>) {
  return std::tuple{json::F("sceneName", &transformData::sceneName),
                    json::F("sceneItemId", &transformData::sceneItemId)};
}

// Falls back to an empty object if marshalling fails, so callers have text to send either way.
template <class T>
std::string encode(const T& v) {
  auto text = json::Marshal(v);
  return text ? *text : std::string("{}");
}

std::string randomText() {
  std::array<std::uint8_t, 32> bytes{};
  if (!platform::SecureRandom(bytes)) return "not-random";
  return platform::Base64(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::string base64Sha256(const std::string& text) {
  const auto d = platform::Sha256(text);
  // The length is passed along with the pointer, so a zero byte in the digest doesn't cut the
  // input short.
  return platform::Base64(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
}

// The answer to one request.
struct answer {
  status st;
  std::optional<std::string> data;
};

answer refuse(int code, std::string comment) {
  return {status{false, code, std::move(comment)}, std::nullopt};
}

}  // namespace

// What the connections and the Server share. The port is set before the accept loop is spawned and
// only read afterwards, so it is read without the lock.
struct Server::State {
  explicit State(asio::io_context& io) : acceptor(io) {}

  mutable std::mutex mu;
  Options opts;
  std::vector<Request> requests;
  std::vector<std::string> inputs;
  std::vector<std::string> identifies;
  std::vector<std::string> protocols;
  struct failure {
    int code;
    std::string comment;
    // How many requests of the type are let through before the refusals begin.
    int after;
  };
  std::map<std::string, failure> failures;
  std::map<std::string, int> seen;
  // Ids handed out by CreateInput. Inputs given in the options get none, so their transform can't
  // be set.
  std::set<std::int64_t> scene_items;
  std::int64_t next_item = 1;

  tcp::acceptor acceptor;
  std::uint16_t port = 0;
  // Weak, because each connection's coroutine owns its stream; an owning list would keep finished
  // connections alive.
  std::vector<std::weak_ptr<Stream>> sessions;
  bool stopped = false;

  // Holds the lock throughout, so checking for a duplicate input and adding it is one step even
  // with several connections. Scripted failures come before the dispatch on type, so they work for
  // types that are otherwise unknown too.
  answer handle(const std::string& type, const json::Raw& data) {
    std::lock_guard lock(mu);
    const int n = ++seen[type];
    // With after = 2, requests 1 and 2 are handled as usual; the third has n = 3 > 2 and is
    // refused, as are later ones. With after = 0 the first is refused already.
    if (auto f = failures.find(type); f != failures.end() && n > f->second.after) {
      return refuse(f->second.code, f->second.comment);
    }
    if (type == "GetCurrentProgramScene") {
      json::Writer w;
      w.BeginObject();
      w.Key("currentProgramSceneName");
      w.String(opts.scene);
      w.Key("sceneName");
      w.String(opts.scene);
      w.EndObject();
      return {{}, *std::move(w).Finish()};
    }
    if (type == "GetInputList") {
      json::Writer w;
      w.BeginObject();
      w.Key("inputs");
      w.BeginArray();
      for (const auto& name : inputs) {
        w.BeginObject();
        w.Key("inputName");
        w.String(name);
        w.Key("inputKind");
        w.String("browser_source");
        w.EndObject();
      }
      w.EndArray();
      w.EndObject();
      return {{}, *std::move(w).Finish()};
    }
    if (type == "CreateInput") {
      createInputData in;
      // Missing data isn't a parse error: the fields keep their defaults, and the empty name is
      // then refused as a missing field.
      if (!data.text.empty() && !json::Unmarshal(data.text, in)) {
        return refuse(400, "The request data is not valid.");
      }
      if (in.inputName.empty()) {
        return refuse(kMissingRequestField, "Your request is missing the `inputName` field.");
      }
      if (in.sceneName != opts.scene) {
        return refuse(kResourceNotFound,
                      "No scene was found by the name of `" + in.sceneName + "`.");
      }
      if (std::find(inputs.begin(), inputs.end(), in.inputName) != inputs.end()) {
        return refuse(kResourceAlreadyExists, "A source already exists by that input name.");
      }
      // Nothing is changed until every check has passed, so a refused request leaves no input
      // behind and uses up no id.
      inputs.push_back(in.inputName);
      const std::int64_t id = next_item++;
      scene_items.insert(id);
      json::Writer w;
      w.BeginObject();
      w.Key("inputUuid");
      // The id fills the last group as 12 hex digits: 1 ends in 000000000001, 10 in 00000000000a.
      w.String(fmt::format("00000000-0000-4000-8000-{:012x}", id));
      w.Key("sceneItemId");
      w.Int(id);
      w.EndObject();
      return {{}, *std::move(w).Finish()};
    }
    if (type == "SetSceneItemTransform") {
      transformData in;
      if (!data.text.empty() && !json::Unmarshal(data.text, in)) {
        return refuse(400, "The request data is not valid.");
      }
      // Only the scene and the item id are checked; the transform itself is neither read nor kept.
      if (in.sceneName != opts.scene || !scene_items.contains(in.sceneItemId)) {
        return refuse(kResourceNotFound,
                      "No scene items were found in the specified scene by that ID.");
      }
      return {{}, std::nullopt};
    }
    return refuse(kUnknownRequestType, "Your request type is not valid.");
  }
};

namespace {

using StatePtr = std::shared_ptr<Server::State>;

// Returns false when the write failed, on which serve() ends the connection. The encoded text is a
// local of this coroutine, so the buffer stays valid while the write is suspended.
asio::awaitable<bool> write(Stream& ws, bool binary, int op, std::string d) {
  const std::string text = encode(envelope{op, json::Raw{d}});
  // Sets the frame type for the message that follows, so it has to come before the write.
  ws.binary(binary);
  auto writing = wire::Write(ws, asio::buffer(text));
  auto [ec, n] = co_await std::move(writing);
  co_return !ec;
}

// Tells two failures apart: nullopt means the connection is over, while an envelope with op -1
// means a message arrived but could not be parsed.
asio::awaitable<std::optional<envelope>> read(Stream& ws) {
  beast::flat_buffer buf;
  auto reading = wire::Read(ws, buf);
  auto [ec, n] = co_await std::move(reading);
  if (ec) co_return std::nullopt;
  envelope m;
  if (!json::Unmarshal(beast::buffers_to_string(buf.data()), m)) co_return envelope{};
  co_return m;
}

asio::awaitable<void> closeWith(Stream& ws, std::uint16_t code, std::string reason) {
  auto closing =
      wire::Close(ws, websocket::close_reason(static_cast<websocket::close_code>(code), reason));
  co_await std::move(closing);
}

// Owns the stream for the life of one connection, so returning at any point below drops it. The
// state is taken by value to keep it alive across suspensions.
asio::awaitable<void> serve(StatePtr s, tcp::socket sock) {
  boost::system::error_code ignored;
  sock.set_option(tcp::no_delay(true), ignored);
  auto ws = std::make_shared<Stream>(std::move(sock));
  Options opts;
  {
    std::lock_guard lock(s->mu);
    // Checked under the same lock that adds the stream. A connection accepted while Stop() runs is
    // thus either turned away here or already in the list that Stop() closes.
    if (s->stopped) co_return;
    std::erase_if(s->sessions, [](const auto& w) { return w.expired(); });
    s->sessions.push_back(ws);
    // A copy, so the rest of the coroutine can read the options without the lock.
    opts = s->opts;
  }

  beast::flat_buffer buf;
  http::request<http::string_body> req;
  // The upgrade request is read separately from the handshake so that the offered subprotocols can
  // be seen before the response is built.
  auto reading_request = wire::Read(ws->next_layer(), buf, req);
  auto [rec, rn] = co_await std::move(reading_request);
  if (rec || !websocket::is_upgrade(req)) co_return;
  const std::string offered(req[http::field::sec_websocket_protocol]);
  {
    std::lock_guard lock(s->mu);
    s->protocols.push_back(offered);
  }
  // JSON is the only encoding here; a client that names none gets it as well.
  const bool json_offered =
      offered.empty() || offered.find("obswebsocket.json") != std::string::npos;
  // Must be set before the accept, which sends the response. A client offering only
  // "obswebsocket.msgpack" gets no protocol header, yet the handshake still goes ahead.
  ws->set_option(websocket::stream_base::decorator([json_offered](websocket::response_type& res) {
    if (json_offered) res.set(http::field::sec_websocket_protocol, "obswebsocket.json");
  }));
  auto accepting = wire::Accept(*ws, req);
  auto [aec] = co_await std::move(accepting);
  if (aec) co_return;

  if (opts.hello_op < 0) {  // a server that never speaks
    // Waiting for a message keeps the connection open and silent; it ends when the client sends
    // something or goes away.
    auto reading = read(*ws);
    co_await std::move(reading);
    co_return;
  }
  helloData hello;
  // Challenge and salt are drawn anew for each connection, so an answer worked out for one doesn't
  // fit the next.
  if (!opts.password.empty()) hello.authentication = authChallenge{randomText(), randomText()};
  {
    auto writing = write(*ws, opts.binary, opts.hello_op, encode(hello));
    const bool sent = co_await std::move(writing);
    if (!sent) co_return;
  }

  auto reading = read(*ws);
  auto ident = co_await std::move(reading);
  if (!ident) co_return;
  // Also catches a message that could not be parsed, since its op is -1.
  if (ident->op != 1) {
    auto closing = closeWith(*ws, kNotIdentified, "Not identified.");
    co_return co_await std::move(closing);
  }
  {
    std::lock_guard lock(s->mu);
    // Recorded before the password check, so rejected attempts are listed as well.
    s->identifies.push_back(ident->d.text);
  }
  identifyData id;
  // Drops anything a failed parse may have filled in. With a password set the empty answer is then
  // refused; without one the client still gets through.
  if (!json::Unmarshal(ident->d.text, id)) id = {};
  if (hello.authentication) {
    // The client has to join the strings in the same order: password then salt for the secret,
    // secret then challenge for the answer.
    const std::string secret = base64Sha256(opts.password + hello.authentication->salt);
    if (id.authentication != base64Sha256(secret + hello.authentication->challenge)) {
      auto closing = closeWith(*ws, kAuthenticationFailed, opts.refusal);
      co_return co_await std::move(closing);
    }
  }
  {
    auto writing = write(*ws, opts.binary, 2, encode(identifiedData{}));
    const bool sent = co_await std::move(writing);
    if (!sent) co_return;
  }

  // A server too busy to listen: requests and a closing handshake go unanswered.
  while (opts.chatter) {
    const eventData ev{"InputVolumeMeters", 0, json::Raw{R"({"inputs":[]})"}};
    auto writing = write(*ws, opts.binary, 5, encode(ev));
    const bool sent = co_await std::move(writing);
    // The only way out of the loop is a failed write, for instance once Stop() has closed the
    // socket.
    if (!sent) co_return;
  }

  // One request is answered in full before the next is read, so answers keep the order of the
  // requests.
  for (;;) {
    auto reading = read(*ws);
    auto m = co_await std::move(reading);
    if (!m) co_return;
    // Other operations and unparsable messages are skipped without an answer.
    if (m->op != 6) continue;
    requestData rd;
    if (!json::Unmarshal(m->d.text, rd)) continue;
    const Request rec{rd.requestType, rd.requestData.text, rd.requestId};
    {
      std::lock_guard lock(s->mu);
      s->requests.push_back(rec);
    }
    // Called without the lock, so the callback may use the Server's accessors, which take it. It
    // runs before handle(), so a failure it scripts with FailRequests() already applies to this
    // request.
    if (opts.on_request) opts.on_request(rec);
    answer a = s->handle(rd.requestType, rd.requestData);

    // Sends three decoys ahead of the real answer. For request id "abc" the client sees op 7 with
    // id "abc0", op 5 with id "abc", an ordinary event, and then op 7 with id "abc". It must match
    // both op and id to pick the right one.
    if (opts.noise) {
      // An answer meant for someone else, with data that would mislead a careless client.
      responseData other{rd.requestType, rd.requestId + "0", status{},
                         json::Raw{R"({"currentProgramSceneName":"Other",)"
                                   R"("inputs":[{"inputName":"Other"}],)"
                                   R"("sceneItemId":999})"}};
      {
        auto writing = write(*ws, opts.binary, 7, encode(other));
        const bool sent = co_await std::move(writing);
        if (!sent) co_return;
      }
      // An event carrying this request's id, which is still no answer.
      const responseData fake_event{rd.requestType, rd.requestId,
                                    status{false, 999, "not an answer"}, std::nullopt};
      {
        auto writing = write(*ws, opts.binary, 5, encode(fake_event));
        const bool sent = co_await std::move(writing);
        if (!sent) co_return;
      }
      const eventData ev{"InputCreated", 0, json::Raw{R"({"inputName":"Other"})"}};
      {
        auto writing = write(*ws, opts.binary, 5, encode(ev));
        const bool sent = co_await std::move(writing);
        if (!sent) co_return;
      }
    }
    responseData resp{rd.requestType, rd.requestId, a.st, std::nullopt};
    if (a.data) resp.responseData = json::Raw{*a.data};
    {
      auto writing = write(*ws, opts.binary, 7, encode(resp));
      const bool sent = co_await std::move(writing);
      if (!sent) co_return;
    }
  }
}

asio::awaitable<void> acceptLoop(StatePtr s) {
  for (;;) {
    auto accepting = s->acceptor.async_accept(kTuple);
    auto [ec, sock] = co_await std::move(accepting);
    if (ec) {
      // A closed acceptor ends the loop; carrying on would fail again and again.
      if (ec == asio::error::operation_aborted || !s->acceptor.is_open()) co_return;
      continue;  // a connection that failed before it was accepted
    }
    // Each connection gets its own coroutine, so a silent or chattering one doesn't hold up
    // further accepts.
    asio::co_spawn(s->acceptor.get_executor(), serve(s, std::move(sock)), asio::detached);
  }
}

}  // namespace

// Each step runs only if the one before succeeded, so ec keeps the first error for the message.
// Clients can connect once this returns, but are not served until the io_context runs.
core::Result<std::unique_ptr<Server>> Server::Start(asio::io_context& io, Options opts,
                                                    std::uint16_t port) {
  auto s = std::make_shared<State>(io);
  // Copied before the options are moved from. This list grows with CreateInput, while the one in
  // the options stays as given.
  s->inputs = opts.inputs;
  s->opts = std::move(opts);
  boost::system::error_code ec;
  const tcp::endpoint ep(asio::ip::address_v4::loopback(), port);
  s->acceptor.open(ep.protocol(), ec);
  if (!ec) s->acceptor.bind(ep, ec);
  if (!ec) s->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  // Read back from the socket, because asking for port 0 lets the system choose one.
  if (!ec) s->port = s->acceptor.local_endpoint(ec).port();
  if (ec)
    return core::Fail(fmt::format("fake OBS can't listen on port {}: {}", port, ec.message()));
  asio::co_spawn(io, acceptLoop(s), asio::detached);
  return std::unique_ptr<Server>(new Server(s));
}

Server::~Server() { Stop(); }

std::uint16_t Server::port() const { return s_->port; }

std::string Server::url() const { return fmt::format("ws://localhost:{}", port()); }

// Returns a copy taken under the lock, so the caller's list doesn't change while connections add
// to the original.
std::vector<Request> Server::requests() const {
  std::lock_guard lock(s_->mu);
  return s_->requests;
}

std::vector<std::string> Server::inputs() const {
  std::lock_guard lock(s_->mu);
  return s_->inputs;
}

std::vector<std::string> Server::identifies() const {
  std::lock_guard lock(s_->mu);
  return s_->identifies;
}

std::vector<std::string> Server::protocols() const {
  std::lock_guard lock(s_->mu);
  return s_->protocols;
}

// Replaces any earlier failure for the type and restarts its count, so `after` is measured from
// this call and not from the start of the server.
void Server::FailRequests(std::string type, int code, std::string comment, int after) {
  std::lock_guard lock(s_->mu);
  // Has to come before the next line, which moves the type away.
  s_->seen.erase(type);
  s_->failures[std::move(type)] = {code, std::move(comment), after};
}

// May be called more than once: the flag makes later calls, such as the destructor's, return at
// once. Streams still alive are collected under the lock and closed after it is released.
void Server::Stop() {
  std::vector<std::shared_ptr<Stream>> live;
  {
    std::lock_guard lock(s_->mu);
    if (s_->stopped) return;
    s_->stopped = true;
    for (auto& w : s_->sessions) {
      if (auto ws = w.lock()) live.push_back(std::move(ws));
    }
    s_->sessions.clear();
  }
  boost::system::error_code ec;
  s_->acceptor.close(ec);
  // Closes the TCP socket with no WebSocket closing handshake. Pending reads and writes then fail,
  // and their coroutines finish when the io_context next runs them.
  for (auto& ws : live) beast::get_lowest_layer(*ws).close();
}

}  // namespace fakeobs
