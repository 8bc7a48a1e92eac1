#include "core/token.hpp"

#include <boost/beast/core/error.hpp>

namespace core {

const Error ErrCanceled("context canceled");
const Error ErrDeadline("context deadline exceeded");

// Touched on the loop's thread only, so nothing here needs a lock.
struct TokenState {
  bool done = false;
  std::optional<Error> err;
  std::list<std::function<void()>> callbacks;  // a Registration holds its place in the list
  Token::Registration parent_reg;              // removes this token from its parent when it goes
  std::unique_ptr<asio::steady_timer> deadline;
};

namespace {

void finish(TokenState& s, const Error& err) {
  if (s.done) return;
  s.done = true;
  s.err = err;
  // Taken out first: a callback may release registrations of this token.
  auto callbacks = std::move(s.callbacks);
  s.callbacks.clear();
  Token::Registration parent = std::move(s.parent_reg);
  if (s.deadline) s.deadline->cancel();
  for (auto& fn : callbacks) fn();
}

}  // namespace

Token::Token() : s_(std::make_shared<State>()) {}

Token::Registration::Registration(Registration&& o) noexcept
    : state_(std::move(o.state_)), it_(o.it_) {
  o.state_.reset();
}

Token::Registration& Token::Registration::operator=(Registration&& o) noexcept {
  if (this != &o) {
    Release();
    state_ = std::move(o.state_);
    it_ = o.it_;
    o.state_.reset();
  }
  return *this;
}

Token::Registration::~Registration() { Release(); }

void Token::Registration::Release() {
  // A token that has ended took its callbacks out of the list: there is nothing to remove.
  if (auto s = state_.lock(); s && !s->done) s->callbacks.erase(it_);
  state_.reset();
}

Token::Registration Token::OnDone(std::function<void()> fn) const {
  Registration reg;
  if (s_->done) {
    fn();
    return reg;
  }
  reg.state_ = s_;
  reg.it_ = s_->callbacks.insert(s_->callbacks.end(), std::move(fn));
  return reg;
}

Token Token::Child() const {
  auto child = std::make_shared<State>();
  child->parent_reg = OnDone([weak = std::weak_ptr<State>(child), parent = s_.get()] {
    // Runs inside the parent's finish, while the parent is alive and has its error.
    if (auto c = weak.lock()) finish(*c, parent->err ? *parent->err : ErrCanceled);
  });
  return Token(child);
}

Token Token::WithTimeout(const asio::any_io_executor& ex,
                         std::chrono::steady_clock::duration d) const {
  Token child = Child();
  if (child.s_->done) return child;
  child.s_->deadline = std::make_unique<asio::steady_timer>(ex, d);
  child.s_->deadline->async_wait(
      [weak = std::weak_ptr<State>(child.s_)](const boost::system::error_code& ec) {
        if (ec) return;
        if (auto s = weak.lock()) finish(*s, ErrDeadline);
      });
  return child;
}

void Token::Cancel() const { finish(*s_, ErrCanceled); }

bool Token::Done() const { return s_->done; }

std::optional<Error> Token::Err() const { return s_->err; }

Error Token::ErrOrCanceled() const { return s_->err ? *s_->err : ErrCanceled; }

Error OpError(const Token& tok, const boost::system::error_code& ec) {
  if (tok.Done()) return tok.ErrOrCanceled();
  if (ec == boost::beast::error::timeout) return ErrDeadline;
  return Error(std::error_code(ec.value(), ec.category()));
}

asio::awaitable<bool> Sleep(Token tok, std::chrono::steady_clock::duration d) {
  if (tok.Done()) co_return false;
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, d);
  // Built first, then awaited: GCC 12 mishandles temporaries inside a co_await expression.
  auto wait = Cancellable(tok, timer.async_wait(asio::deferred));
  auto [ec] = co_await std::move(wait);
  co_return !ec && !tok.Done();
}

}  // namespace core
