// The two page streams, each a source for the one page-stream loop: "/ws" carries the View of
// every state the hub publishes, "/ws/session" every session message that differs from the one
// before, with the rows the page shows.
#include "server/page_stream.hpp"
#include "server/server.hpp"

namespace server {

namespace {

class viewSource : public PageSource {
 public:
  explicit viewSource(std::shared_ptr<Server> srv) : srv_(std::move(srv)) {}

  void Start(std::function<void()> wake) override {
    sub_ = srv_->Hub->Subscribe();
    sub_.OnPut(std::move(wake));
  }
  std::optional<PageMessage> TakeNewest() override {
    auto state = sub_.mailbox().TryTake();
    if (!state) return std::nullopt;
    return srv_->EncodedView(*state);  // none when it can't be encoded: nothing is sent
  }
  void Stop() override { sub_.Unsubscribe(); }

 private:
  std::shared_ptr<Server> srv_;
  overlay::Subscription sub_;
};

class sessionSource : public PageSource {
 public:
  sessionSource(std::shared_ptr<Server> srv, SessionAsk ask) : srv_(std::move(srv)), ask_(ask) {}

  void Start(std::function<void()> wake) override {
    box_ = srv_->subscribeSession(ask_, std::move(wake));
  }
  std::optional<PageMessage> TakeNewest() override {
    // A session that could not be encoded is skipped: the next change may be sent.
    while (auto msg = box_->TryTake()) {
      if (*msg) return *msg;
    }
    return std::nullopt;
  }
  void Stop() override { srv_->unsubscribeSession(ask_, box_); }

 private:
  std::shared_ptr<Server> srv_;
  SessionAsk ask_;
  std::shared_ptr<core::Mailbox<SessionMessage>> box_;
};

}  // namespace

asio::awaitable<std::optional<Reply>> Server::feed(Exchange& exch) {
  co_return takeOverPage(exch, std::make_unique<viewSource>(shared_from_this()), Stream);
}

asio::awaitable<std::optional<Reply>> Server::feedSession(Exchange& exch) {
  // A page asks for the rows it shows, and gets only those.
  co_return takeOverPage(
      exch, std::make_unique<sessionSource>(shared_from_this(), sessionAsk(exch.req.target())),
      Stream);
}

}  // namespace server
