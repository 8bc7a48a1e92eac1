#include "core/token.hpp"

#include <map>
#include <vector>

namespace core {

const Error ErrCanceled("context canceled");
const Error ErrDeadline("context deadline exceeded");

struct TokenState {
  std::mutex mu;
  bool done = false;
  std::optional<Error> err;
  std::uint64_t next_id = 1;
  std::map<std::uint64_t, std::function<void()>> callbacks;
  Token::Registration parent_reg;  // removes this token from its parent when it goes away
  std::shared_ptr<asio::steady_timer> deadline;
  asio::any_io_executor deadline_ex;

  ~TokenState() {
    if (deadline) asio::post(deadline_ex, [t = deadline] { t->cancel(); });
  }
};

namespace {

void finish(const std::shared_ptr<TokenState>& s, const Error& err) {
  std::map<std::uint64_t, std::function<void()>> cbs;
  Token::Registration parent;
  std::shared_ptr<asio::steady_timer> deadline;
  asio::any_io_executor ex;
  {
    std::lock_guard lock(s->mu);
    if (s->done) return;
    s->done = true;
    s->err = err;
    cbs.swap(s->callbacks);
    parent = std::move(s->parent_reg);
    deadline = std::move(s->deadline);
    ex = s->deadline_ex;
  }
  if (deadline) asio::post(ex, [deadline] { deadline->cancel(); });
  for (auto& [id, fn] : cbs) fn();
}

}  // namespace

Token::Token() : s_(std::make_shared<State>()) {}

Token::Registration::Registration(Registration&& o) noexcept
    : state_(std::move(o.state_)), id_(std::exchange(o.id_, 0)) {}

Token::Registration& Token::Registration::operator=(Registration&& o) noexcept {
  if (this != &o) {
    Release();
    state_ = std::move(o.state_);
    id_ = std::exchange(o.id_, 0);
  }
  return *this;
}

Token::Registration::~Registration() { Release(); }

void Token::Registration::Release() {
  if (id_ == 0) return;
  if (auto s = state_.lock()) {
    std::function<void()> dropped;
    {
      std::lock_guard lock(s->mu);
      auto it = s->callbacks.find(id_);
      if (it != s->callbacks.end()) {
        dropped = std::move(it->second);
        s->callbacks.erase(it);
      }
    }
  }
  state_.reset();
  id_ = 0;
}

Token::Registration Token::OnDone(std::function<void()> fn) const {
  Registration reg;
  {
    std::lock_guard lock(s_->mu);
    if (!s_->done) {
      reg.state_ = s_;
      reg.id_ = s_->next_id++;
      s_->callbacks.emplace(reg.id_, std::move(fn));
      return reg;
    }
  }
  fn();
  return reg;
}

Token Token::Child() const {
  auto child = std::make_shared<State>();
  std::weak_ptr<State> weak = child;
  auto reg = OnDone([weak, parent = std::weak_ptr<State>(s_)] {
    auto c = weak.lock();
    auto p = parent.lock();
    if (!c) return;
    Error err = ErrCanceled;
    if (p) {
      std::lock_guard lock(p->mu);
      if (p->err) err = *p->err;
    }
    finish(c, err);
  });
  {
    std::lock_guard lock(child->mu);
    if (!child->done) child->parent_reg = std::move(reg);
  }
  return Token(child);
}

Token Token::WithTimeout(const asio::any_io_executor& ex,
                         std::chrono::steady_clock::duration d) const {
  Token child = Child();
  auto timer = std::make_shared<asio::steady_timer>(ex, d);
  {
    std::lock_guard lock(child.s_->mu);
    if (child.s_->done) return child;
    child.s_->deadline = timer;
    child.s_->deadline_ex = ex;
  }
  timer->async_wait([weak = std::weak_ptr<State>(child.s_)](const boost::system::error_code& ec) {
    if (ec) return;
    if (auto s = weak.lock()) finish(s, ErrDeadline);
  });
  return child;
}

void Token::Cancel() const { finish(s_, ErrCanceled); }

bool Token::Done() const {
  std::lock_guard lock(s_->mu);
  return s_->done;
}

std::optional<Error> Token::Err() const {
  std::lock_guard lock(s_->mu);
  return s_->err;
}

Error Token::ErrOrCanceled() const {
  std::lock_guard lock(s_->mu);
  return s_->err ? *s_->err : ErrCanceled;
}

namespace {

// The wait holds its own copy of the token: the one it was called on may be a temporary.
asio::awaitable<void> waitFor(Token tok) {
  auto ex = co_await asio::this_coro::executor;
  auto timer = std::make_shared<asio::steady_timer>(ex, asio::steady_timer::time_point::max());
  // The timer belongs to this frame; a late end of the token finds it gone.
  auto reg = tok.OnDone([ex, w = std::weak_ptr<asio::steady_timer>(timer)] {
    asio::post(ex, [w] {
      if (auto t = w.lock()) t->cancel();
    });
  });
  if (tok.Done()) co_return;
  auto wait = timer->async_wait(asio::as_tuple(asio::use_awaitable));
  co_await std::move(wait);
}

}  // namespace

asio::awaitable<void> Token::Wait() const { return waitFor(*this); }

Token::Registration detail::CancelOnDone(const Token& tok, const asio::any_io_executor& ex,
                                         const std::shared_ptr<BoundOp>& op) {
  return tok.OnDone([ex, weak = std::weak_ptr<BoundOp>(op)] {
    asio::post(ex, [weak] {
      const auto s = weak.lock();
      if (s && s->active) s->sig.emit(asio::cancellation_type::terminal);
    });
  });
}

asio::awaitable<bool> Sleep(Token tok, std::chrono::steady_clock::duration d) {
  if (tok.Done()) co_return false;
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, d);
  // Built first, then awaited: GCC 12 mishandles temporaries inside a co_await expression.
  auto wait = Bind(tok, timer.async_wait(asio::deferred));
  auto [ec] = co_await std::move(wait);
  co_return !ec && !tok.Done();
}

}  // namespace core
