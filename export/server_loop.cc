// One thread per client; the main thread only accepts, counts, reaps and
// keeps the negotiation deadlines.
//
// A client's thread tells the main thread it is done through a pipe, so the
// main thread's one poll covers new connections, ended clients and the end
// descriptor, and never waits on a client. The poll's timeout is the
// nearest negotiation deadline, or the end of a pause in accepting.
//
// A connection is cut off by shutting its socket down: the descriptor
// stays open, and owned by the main thread, until its thread was joined,
// so its number cannot be taken by another connection in between.
#include "export/server_loop.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <list>
#include <mutex>
#include <new>

#include "platform/diag.h"
#include "platform/syscall.h"

namespace {

// How long the loop stops accepting after accept ran out of descriptors or
// memory: the connection waits in the queue meanwhile, and accepting again
// at once would fail the same way (and spin).
constexpr int kAcceptPauseMs = 100;

bool OutOfResources(int err) { return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM; }

int64_t NowMs() {
  timespec ts{};
  g_sys.clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace

class ServerLoopState;

struct ServerClient {
  ServerLoopState* loop = nullptr;
  UniqueFd fd;
  pthread_t thread{};
  int64_t deadline = 0;     // end of the negotiation, ms on the monotonic clock (0: none)
  bool cut = false;         // shut down by the main thread (main thread only)
  bool negotiated = false;  // under the loop's mutex
  bool done = false;        // under the loop's mutex
};

class ServerLoopState {
 public:
  explicit ServerLoopState(const ServerLoopConfig& config) : config_(config) {}
  ServerLoopEnd Run();

  void Negotiated(ServerClient* c) {
    std::lock_guard<std::mutex> lock(mutex_);
    c->negotiated = true;
    servedAny_ = true;
  }

  unsigned Room() {
    std::lock_guard<std::mutex> lock(mutex_);
    return config_.maxClients - static_cast<unsigned>(clients_.size()) + 1;
  }

  std::atomic<bool> ending{false};

 private:
  static void* ClientMain(void* arg);
  void Accept(int listenFd, int64_t now);
  void Reap();
  bool LastClientLeft();
  void CutOffLate(int64_t now);
  int Timeout(int64_t now) const;
  void ShutDown(bool all);
  void EndAll();

  const ServerLoopConfig& config_;
  UniqueFd wakeRead_, wakeWrite_;
  // Guards the list of clients (which the main thread alone changes, and
  // client threads count), each client's `negotiated` and `done`, and
  // servedAny_.
  std::mutex mutex_;
  std::list<ServerClient> clients_;
  bool servedAny_ = false;  // a client negotiated
  int64_t acceptPausedUntil_ = 0;
};

void* ServerLoopState::ClientMain(void* arg) {
  ServerClient* c = static_cast<ServerClient*>(arg);
  ServerLoopState* loop = c->loop;
  loop->config_.serveClient(loop->config_.ctx, c->fd.get(), c);
  {
    std::lock_guard<std::mutex> lock(loop->mutex_);
    c->done = true;
  }
  const char byte = 0;
  (void)g_sys.write(loop->wakeWrite_.get(), &byte, 1);
  return nullptr;
}

void ServerLoopState::Accept(int listenFd, int64_t now) {
  UniqueFd fd(g_sys.accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC));
  if (!fd.valid()) {
    if (OutOfResources(errno)) acceptPausedUntil_ = now + kAcceptPauseMs;
    return;  // gone before it was taken, or no room for it yet: the loop goes on
  }
  if (clients_.size() >= config_.maxClients) return;  // closed unanswered
  int on = 1;
  (void)g_sys.setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);  // fails harmlessly on UNIX sockets
  std::lock_guard<std::mutex> lock(mutex_);
  try {
    clients_.emplace_back();
  } catch (const std::bad_alloc&) {
    return;  // no memory for it: refused, as one without a thread
  }
  ServerClient* c = &clients_.back();
  c->loop = this;
  c->fd = std::move(fd);
  if (config_.negotiationMs > 0) c->deadline = now + config_.negotiationMs;
  if (g_sys.pthread_create(&c->thread, ClientMain, c) != 0) {
    // A limit on threads, or no memory: this one connection is refused
    // (closed unanswered), the others go on.
    Warning("Refused a connection: cannot start its thread: %s\n", std::strerror(errno));
    clients_.pop_back();
  }
}

// Joins the threads that are done and drops their clients.
void ServerLoopState::Reap() {
  char sink[64];
  while (g_sys.read(wakeRead_.get(), sink, sizeof sink) > 0) {
  }
  std::list<ServerClient> ended;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = clients_.begin(); it != clients_.end();) {
      auto next = std::next(it);
      if (it->done) ended.splice(ended.end(), clients_, it);
      it = next;
    }
  }
  for (ServerClient& c : ended) pthread_join(c.thread, nullptr);
}

bool ServerLoopState::LastClientLeft() {
  std::lock_guard<std::mutex> lock(mutex_);
  return !config_.persistent && servedAny_ && clients_.empty();
}

// Shuts down the connections whose negotiation outlived its deadline.
void ServerLoopState::CutOffLate(int64_t now) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (ServerClient& c : clients_) {
    if (c.negotiated || c.cut || c.deadline == 0 || now < c.deadline) continue;
    (void)g_sys.shutdown(c.fd.get(), SHUT_RDWR);
    c.cut = true;
  }
}

// Milliseconds until the nearest deadline or the end of a pause in
// accepting; -1 when there is none. Deadlines of connections that have
// negotiated meanwhile still count: one early wake-up is harmless.
int ServerLoopState::Timeout(int64_t now) const {
  int64_t next = acceptPausedUntil_ > now ? acceptPausedUntil_ : INT64_MAX;
  for (const ServerClient& c : clients_) {
    if (!c.cut && c.deadline != 0) next = std::min(next, c.deadline);
  }
  if (next == INT64_MAX) return -1;
  return static_cast<int>(std::clamp<int64_t>(next - now, 0, 60 * 1000));
}

// Shuts down every connection (`all`), or those still negotiating.
void ServerLoopState::ShutDown(bool all) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (ServerClient& c : clients_) {
    if (all || !c.negotiated) (void)g_sys.shutdown(c.fd.get(), SHUT_RDWR);
  }
}

// The end: no connection is taken any more. Connections still negotiating
// have no request to answer and are cut off at once; the others answer the
// request they are serving, answer those that come after with the news
// that the server shuts down, and have the grace to leave by themselves.
// Then every socket left is shut down, and every thread joined.
void ServerLoopState::EndAll() {
  ending.store(true);
  ShutDown(false);
  const int64_t until = NowMs() + config_.endGraceMs;
  for (;;) {
    Reap();
    const int64_t left = until - NowMs();
    if (clients_.empty() || left <= 0) break;
    pollfd wake{wakeRead_.get(), POLLIN, 0};
    (void)g_sys.poll(&wake, 1, static_cast<int>(left));
  }
  ShutDown(true);
  for (ServerClient& c : clients_) pthread_join(c.thread, nullptr);
  clients_.clear();
}

ServerLoopEnd ServerLoopState::Run() {
  int fds[2];
  if (g_sys.pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return ServerLoopEnd::kAcceptFailed;
  wakeRead_.reset(fds[0]);
  wakeWrite_.reset(fds[1]);
  std::vector<pollfd> polled;
  for (const UniqueFd& l : *config_.listeners) polled.push_back({l.get(), POLLIN, 0});
  const size_t wakeAt = polled.size();
  polled.push_back({wakeRead_.get(), POLLIN, 0});
  polled.push_back({config_.endFd, POLLIN, 0});
  for (;;) {
    int64_t now = NowMs();
    const bool paused = acceptPausedUntil_ > now;
    for (size_t i = 0; i < wakeAt; ++i) polled[i].events = paused ? 0 : POLLIN;
    const int n = g_sys.poll(polled.data(), polled.size(), Timeout(now));
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      EndAll();
      errno = err;
      return ServerLoopEnd::kAcceptFailed;
    }
    if (polled[wakeAt + 1].revents != 0) {
      EndAll();
      return ServerLoopEnd::kEndRequested;
    }
    if (polled[wakeAt].revents != 0) {
      Reap();
      if (LastClientLeft()) return ServerLoopEnd::kLastClientLeft;
    }
    now = NowMs();
    CutOffLate(now);
    if (acceptPausedUntil_ > now) continue;
    for (size_t i = 0; i < wakeAt; ++i) {
      if (polled[i].revents != 0) Accept(polled[i].fd, now);
    }
  }
}

ServerLoopEnd ServerLoop_Run(const ServerLoopConfig& config) {
  ServerLoopState loop(config);
  return loop.Run();
}

void ServerLoop_Negotiated(ServerClient* client) { client->loop->Negotiated(client); }

unsigned ServerLoop_Room(const ServerClient* client) { return client->loop->Room(); }

const std::atomic<bool>* ServerLoop_Ending(const ServerClient* client) { return &client->loop->ending; }
