// One thread per client; the main thread only accepts, counts and reaps.
//
// A client's thread tells the main thread it is done through a pipe, so the
// main thread's one poll covers new connections, ended clients and the end
// descriptor, and never waits on a client.
#include "export/server_loop.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <list>
#include <mutex>
#include <thread>

#include "platform/syscall.h"

namespace {

struct Client {
  UniqueFd fd;
  std::thread thread;
  bool done = false;  // under the loop's mutex
};

class Loop {
 public:
  explicit Loop(const ServerLoopConfig& config) : config_(config) {}
  ServerLoopEnd Run();

 private:
  void Accept(int listenFd);
  void Reap();
  void EndAll();

  const ServerLoopConfig& config_;
  UniqueFd wakeRead_, wakeWrite_;
  std::mutex mutex_;
  std::list<Client> clients_;
  bool servedAny_ = false;
};

void Loop::Accept(int listenFd) {
  UniqueFd fd(g_sys.accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC));
  if (!fd.valid()) return;  // gone before it was taken, or no room: the loop goes on
  if (clients_.size() >= config_.maxClients) return;  // closed unanswered
  int on = 1;
  (void)g_sys.setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);  // fails harmlessly on UNIX sockets
  servedAny_ = true;
  std::lock_guard<std::mutex> lock(mutex_);
  clients_.emplace_back();
  Client* c = &clients_.back();
  c->fd = std::move(fd);
  c->thread = std::thread([this, c] {
    config_.serveClient(config_.ctx, c->fd.get());
    {
      std::lock_guard<std::mutex> inner(mutex_);
      c->done = true;
    }
    const char byte = 0;
    (void)g_sys.write(wakeWrite_.get(), &byte, 1);
  });
}

// Joins the threads that are done and drops their clients.
void Loop::Reap() {
  char sink[64];
  while (g_sys.read(wakeRead_.get(), sink, sizeof sink) > 0) {
  }
  std::list<Client> ended;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = clients_.begin(); it != clients_.end();) {
      auto next = std::next(it);
      if (it->done) ended.splice(ended.end(), clients_, it);
      it = next;
    }
  }
  for (Client& c : ended) c.thread.join();
}

// Shuts every connection down, so that each thread's waits fail, and joins
// them all.
void Loop::EndAll() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (Client& c : clients_) (void)g_sys.shutdown(c.fd.get(), SHUT_RDWR);
  }
  for (Client& c : clients_) c.thread.join();
  clients_.clear();
}

ServerLoopEnd Loop::Run() {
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
    const int n = g_sys.poll(polled.data(), polled.size(), -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      EndAll();
      return ServerLoopEnd::kAcceptFailed;
    }
    if (polled[wakeAt + 1].revents != 0) {
      EndAll();
      return ServerLoopEnd::kEndRequested;
    }
    if (polled[wakeAt].revents != 0) {
      Reap();
      if (!config_.persistent && servedAny_ && clients_.empty()) return ServerLoopEnd::kLastClientLeft;
    }
    for (size_t i = 0; i < wakeAt; ++i) {
      if (polled[i].revents != 0) Accept(polled[i].fd);
    }
  }
}

}  // namespace

ServerLoopEnd ServerLoop_Run(const ServerLoopConfig& config) {
  Loop loop(config);
  return loop.Run();
}
