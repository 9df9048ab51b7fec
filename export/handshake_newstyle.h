// The fixed-newstyle option negotiation of an NBD server: the greeting,
// the client's flags, and the options the client sends until it picks an
// export (EXPORT_NAME or GO) or gives up.
//
// Everything a client says is bounded before it is trusted: an option's
// data is read only up to kHandshakeMaxOptionData bytes (a longer one is
// skipped in pieces and refused), and a client gets at most
// kHandshakeMaxOptions options. Nothing here touches a disk.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The byte stream the negotiation runs over. `read` and `write` move
// exactly `count` bytes and answer false at the end of the stream or an
// error. `startTls` runs the server's side of the TLS handshake on the
// stream (after the acknowledgement went out in plain) and replaces the
// stream's read and write with TLS; false when it failed, which ends the
// connection. `startTls` is null when no TLS is configured.
struct HandshakeStream {
  void* ctx;
  bool (*read)(void* ctx, void* buf, size_t count);
  bool (*write)(void* ctx, const void* buf, size_t count);
  bool (*startTls)(void* ctx);
};

// One export a client may pick.
struct HandshakeExport {
  std::string name;         // "" for the whole disk, "1", "2", "5"... partitions
  std::string description;  // shown by NBD_OPT_LIST and NBD_INFO_DESCRIPTION
  uint64_t sizeBytes;
};

struct HandshakeConfig {
  const std::vector<HandshakeExport>* exports;
  uint16_t transmissionFlags;  // NBD_FLAG_* for every export
  bool tlsRequired;            // nothing but STARTTLS (and ABORT) before the upgrade
  uint32_t minBlock, preferredBlock, maxBlock;
};

// What the client picked.
struct HandshakeResult {
  size_t exportIndex = 0;
  bool structuredReplies = false;
  // base:allocation selected (id kMetaContextBaseAllocation) by the last
  // SET_META_CONTEXT, and for the export picked.
  bool baseAllocation = false;
  // qemu:allocation-depth selected (id kMetaContextAllocationDepth) so.
  bool allocationDepth = false;
  bool tls = false;             // the stream runs over TLS now
};

inline constexpr size_t kHandshakeMaxOptionData = 64 << 10;
inline constexpr unsigned kHandshakeMaxOptions = 4096;
inline constexpr uint32_t kMetaContextBaseAllocation = 1;
inline constexpr uint32_t kMetaContextAllocationDepth = 2;

enum class HandshakeOutcome {
  kTransmission,  // the client picked an export: the request phase begins
  kEnd,           // the client gave up, broke the protocol or the stream ended
};

// Runs the negotiation on `stream`. kEnd leaves the reason in *why (empty
// when the client ended it politely, with ABORT).
HandshakeOutcome Handshake_Newstyle(const HandshakeStream& stream, const HandshakeConfig& config,
                                    HandshakeResult* result, std::string* why);
