// The chain the server tests serve, and how they feed it a request stream.
//
// The chain: a child over a root on 2048 sectors
// (G = 32), with grains of both, sectors stored in neither (zeros), and
// grains next to each other in a file. The root stores disk sectors 0-159
// and 1000-1063, the child 64-127, 1024-1055 and 1984-2047.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <thread>

#include "platform/unique_fd.h"

#include "tests/support/cow_builder.h"
#include "tests/support/test_support.h"

inline void BuildServedChain(const testsupport::TempDir& dir) {
  using testsupport::PatternSectors;
  testsupport::CowBuilder root = testsupport::CowBuilder::Root(16, 4, 32);
  root.Store(0, PatternSectors(1, 0, 160)).Store(1000, PatternSectors(1, 1000, 64)).WriteTo(dir.File("root.cow"));
  testsupport::CowBuilder::Child(dir.File("root.cow"), root.capacity(), root.generation())
      .Store(64, PatternSectors(2, 64, 64))
      .Store(1024, PatternSectors(2, 1024, 32))
      .Store(1984, PatternSectors(2, 1984, 64))
      .WriteTo(dir.File("child.cow"));
}

// Feeds `requests` into one end of a stream socket pair while `serve` runs
// its request loop on the other end, and answers every reply byte the loop
// sent until it returned.
inline std::string ServeOverSocketPair(const std::string& requests, const std::function<void(int conn)>& serve) {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return "";
  UniqueFd server(sv[0]), client(sv[1]);
  std::thread writer([&] {
    for (size_t at = 0; at < requests.size();) {
      ssize_t n = ::write(client.get(), requests.data() + at, requests.size() - at);
      if (n <= 0) break;
      at += static_cast<size_t>(n);
    }
    ::shutdown(client.get(), SHUT_WR);
  });
  std::thread loop([&] {
    serve(server.get());
    ::shutdown(server.get(), SHUT_WR);
  });
  std::string replies = testsupport::ReadAll(client.get());
  writer.join();
  loop.join();
  return replies;
}
