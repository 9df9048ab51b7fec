// The fixed-newstyle negotiation over an in-memory stream: a client's bytes
// in, the server's replies parsed out. Export names and GO, EXPORT_NAME
// with and without padding, meta contexts and their order, STARTTLS (what
// was agreed before it is forgotten), TLS-required refusals, long options
// skipped, and the bound on the number of options.
#include "export/handshake_newstyle.h"

#include <endian.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr uint64_t kIHaveOpt = 0x49484156454F5054ull;
constexpr uint32_t kAck = 1, kRepInfo = 3, kRepMeta = 4;
// Error replies have the top bit set, which keeps them apart from kAck, kRepInfo and kRepMeta.
constexpr uint32_t kErrUnsup = 0x80000001, kErrInvalid = 0x80000003, kErrTlsReqd = 0x80000005,
                   kErrUnknown = 0x80000006, kErrTooBig = 0x80000009;

// The low `bytes` bytes of v, most significant first, as the protocol sends numbers: Be(3, 2) is
// 00 03. Higher bytes of v are dropped.
std::string Be(uint64_t v, int bytes) {
  std::string s;
  for (int i = bytes - 1; i >= 0; --i) s += static_cast<char>((v >> (8 * i)) & 0xff);
  return s;
}
// The length is taken from the data, so an option made here never lies about its size. Cases that
// need a false length put the bytes together themselves.
std::string Opt(uint32_t opt, const std::string& data = "") { return Be(kIHaveOpt, 8) + Be(opt, 4) + Be(data.size(), 4) + data; }
// GO, or INFO with opt 6: the name's length, the name, and a count of 0 information requests.
// Go("5") carries 4 + 1 + 2 = 7 bytes of data.
std::string Go(const std::string& name, uint32_t opt = 7) { return Opt(opt, Be(name.size(), 4) + name + Be(0, 2)); }
// A meta context option with exactly one query; 9 is LIST and 10 is SET.
std::string Meta(uint32_t opt, const std::string& query, const std::string& name = "") {
  return Opt(opt, Be(name.size(), 4) + name + Be(1, 4) + Be(query.size(), 4) + query);
}

struct Reply {
  uint32_t option, type;
  std::string data;
};

// The client's side: bytes to hand out, bytes received.
struct Script {
  std::string in;
  // How much of `in` has been read. It never passes the end, so the subtraction in the read
  // function cannot wrap.
  size_t at = 0;
  std::string out;
  // What startTls answers; false plays a failed TLS handshake.
  bool tlsOk = true;
  int upgrades = 0;
};

// The functions capture nothing and reach the script through ctx, so the script must outlive the
// stream.
HandshakeStream StreamOf(Script* s, bool tls) {
  HandshakeStream h{};
  h.ctx = s;
  h.read = [](void* ctx, void* buf, size_t n) {
    Script* sc = static_cast<Script*>(ctx);
    // All or nothing: with fewer than n bytes left the read fails, as if the client had hung up.
    // Each script therefore ends the session by itself if the server asks for more than it holds.
    if (sc->in.size() - sc->at < n) return false;
    std::memcpy(buf, sc->in.data() + sc->at, n);
    sc->at += n;
    return true;
  };
  h.write = [](void* ctx, const void* buf, size_t n) {
    static_cast<Script*>(ctx)->out.append(static_cast<const char*>(buf), n);
    return true;
  };
  // Without TLS, startTls stays null from the initialisation above, and STARTTLS is then refused.
  // With it, the call only counts: the bytes after STARTTLS come from the same script,
  // unencrypted.
  if (tls) {
    h.startTls = [](void* ctx) {
      Script* sc = static_cast<Script*>(ctx);
      ++sc->upgrades;
      return sc->tlsOk;
    };
  }
  return h;
}

uint64_t Get(const std::string& s, size_t at, int bytes) {
  uint64_t v = 0;
  // The cast matters where char is signed: a byte such as 0x80 would otherwise be extended with
  // ones and overwrite the higher bytes already in v.
  for (int i = 0; i < bytes; ++i) v = (v << 8) | static_cast<uint8_t>(s[at + i]);
  return v;
}

// The option replies after the 18-byte greeting, up to `stop` bytes of
// other data (EXPORT_NAME's answer) which land in *rest.
std::vector<Reply> Replies(const std::string& out, std::string* rest = nullptr) {
  std::vector<Reply> r;
  size_t at = 18;
  // A reply has a header of 20 bytes: magic 8, option 4, type 4, length 4. The first bytes without
  // the magic end the list, which is how the bare answer to EXPORT_NAME is told apart.
  while (at + 20 <= out.size() && Get(out, at, 8) == 0x3e889045565a9ull) {
    const uint32_t len = static_cast<uint32_t>(Get(out, at + 16, 4));
    r.push_back({static_cast<uint32_t>(Get(out, at + 8, 4)), static_cast<uint32_t>(Get(out, at + 12, 4)),
                 out.substr(at + 20, len)});
    at += 20 + len;
  }
  if (rest != nullptr) *rest = out.substr(at);
  return r;
}

class HandshakeTest : public ::testing::Test {
 protected:
  // Replaces only the client's bytes. The read position and the output of an earlier run stay, so
  // a test that runs twice must assign a new Script in between.
  HandshakeOutcome Run(const std::string& client, bool tls = false, bool tlsRequired = false) {
    script_.in = Be(3, 4) + client;  // fixed newstyle, no zeroes
    return RunRaw(tls, tlsRequired);
  }
  HandshakeOutcome RunRaw(bool tls = false, bool tlsRequired = false) {
    // 0x1234 stands for the transmission flags and only has to come back unchanged. The last three
    // values are the minimum, preferred and maximum block size.
    const HandshakeConfig config{&exports_, 0x1234, tlsRequired, 1, 4096, 32u << 20};
    // Starts from an empty result, so that nothing selected in an earlier run can satisfy a check.
    result_ = HandshakeResult{};
    return Handshake_Newstyle(StreamOf(&script_, tls), config, &result_, &why_);
  }
  // The sizes all differ, so the size in a reply shows which export was picked. exportIndex is the
  // position here, not the name: "5" has index 2.
  std::vector<HandshakeExport> exports_ = {{"", "whole", 1 << 20}, {"1", "one", 4096}, {"5", "five", 512}};
  Script script_;
  HandshakeResult result_;
  std::string why_;
};

TEST_F(HandshakeTest, GreetingThenGoPicksTheExportWithItsSizeFlagsAndBlockSizes) {
  ASSERT_EQ(Run(Go("5")), HandshakeOutcome::kTransmission);
  EXPECT_EQ(script_.out.substr(0, 18), Be(0x4e42444d41474943ull, 8) + Be(kIHaveOpt, 8) + Be(3, 2));
  EXPECT_EQ(result_.exportIndex, 2u);
  const auto r = Replies(script_.out);
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0].type, kRepInfo);
  // Information type 0: the export's size and its flags.
  EXPECT_EQ(r[0].data, Be(0, 2) + Be(512, 8) + Be(0x1234, 2));
  // Information type 3, the block sizes. It is sent although Go asks for no information at all.
  EXPECT_EQ(r[1].data, Be(3, 2) + Be(1, 4) + Be(4096, 4) + Be(32u << 20, 4));
  EXPECT_EQ(r[2].type, kAck);
}

TEST_F(HandshakeTest, ExportNameAnswersSizeAndFlagsPaddedUnlessNoZeroes) {
  // 1 is fixed newstyle alone, 3 adds "no zeroes".
  for (const uint32_t flags : {1u, 3u}) {
    SCOPED_TRACE(flags);
    script_ = Script{};
    script_.in = Be(flags, 4) + Opt(1, "1");
    ASSERT_EQ(RunRaw(), HandshakeOutcome::kTransmission);
    EXPECT_EQ(result_.exportIndex, 1u);
    // No reply header here: 8 bytes of size, 2 of flags and, unless the client declined them, 124
    // zeros, right after the greeting's 18 bytes.
    EXPECT_EQ(script_.out.substr(18), Be(4096, 8) + Be(0x1234, 2) + (flags == 1 ? std::string(124, '\0') : ""));
  }
}

TEST_F(HandshakeTest, OptionsAreAnsweredOrRefusedAndTheNegotiationGoesOn) {
  struct Case {
    const char* what;
    std::string option;
    uint32_t type;
  };
  // The INFO case announces a name of 5 bytes and brings 2. The last case has 100000 bytes, over
  // the limit of 65536, which must still be read past.
  const Case cases[] = {
      {"unknown export", Go("9", 6), kErrUnknown},
      {"unknown option", Opt(77, "x"), kErrUnsup},
      {"LIST with data", Opt(3, "x"), kErrInvalid},
      {"meta context before structured replies", Meta(10, "base:allocation"), kErrInvalid},
      {"INFO that does not fill its option", Opt(6, Be(5, 4) + "ab"), kErrInvalid},
      {"STARTTLS without TLS", Opt(5), 0x80000002},
      {"an option over 64 KiB", Opt(6, std::string(100000, 'z')), kErrTooBig},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    script_ = Script{};
    // The GO behind each refused option proves that the server consumed exactly that option's
    // data: one byte more or less and the next magic would not match.
    ASSERT_EQ(Run(c.option + Go("")), HandshakeOutcome::kTransmission);
    const auto r = Replies(script_.out);
    ASSERT_FALSE(r.empty());
    EXPECT_EQ(r[0].type, c.type);
  }
}

TEST_F(HandshakeTest, MetaContextsNameBaseAllocation) {
  // Each option here ends in an acknowledgement: r[0] answers option 8, r[1] and r[2] the LIST,
  // r[3] the SET that matches nothing, r[4] and r[5] the last SET. The replies to GO follow, hence
  // the lower bound on the size.
  ASSERT_EQ(Run(Opt(8) + Meta(9, "base:") + Meta(10, "other:thing") + Meta(10, "base:allocation") + Go("")),
            HandshakeOutcome::kTransmission);
  EXPECT_TRUE(result_.structuredReplies);
  EXPECT_TRUE(result_.baseAllocation);
  const auto r = Replies(script_.out);
  ASSERT_GE(r.size(), 6u);
  EXPECT_EQ(r[1].type, kRepMeta);  // the list
  // LIST answers with id 0, because nothing is selected yet; only SET hands out the real id.
  EXPECT_EQ(r[1].data, Be(0, 4) + "base:allocation");
  EXPECT_EQ(r[3].type, kAck);  // a query that names nothing selects nothing
  EXPECT_EQ(r[4].data, Be(kMetaContextBaseAllocation, 4) + "base:allocation");
}

// Each query's contexts, in LIST and in SET: a namespace alone lists its
// context and SET ignores it; no query lists both; a SET of both selects
// both, each under its own id.
TEST_F(HandshakeTest, MetaContextsOfferAllocationDepthBesideBaseAllocation) {
  const auto queries = [](std::vector<std::string> qs) {
    std::string d = Be(0, 4) + Be(qs.size(), 4);
    for (const std::string& q : qs) d += Be(q.size(), 4) + q;
    return d;
  };
  const std::string base = "base:allocation", depth = "qemu:allocation-depth";
  struct Case {
    const char* what;
    uint32_t opt;
    std::vector<std::string> queries;
    std::vector<std::string> answered;  // the contexts' replies' data
    bool baseSelected, depthSelected;
  };
  // "SET of both" asks for the depth first, yet the answers come with base:allocation first: the
  // order is the server's, not the client's.
  const Case cases[] = {
      {"LIST of nothing", 9, {}, {Be(0, 4) + base, Be(0, 4) + depth}, false, false},
      {"LIST of qemu:", 9, {"qemu:"}, {Be(0, 4) + depth}, false, false},
      {"LIST of the depth", 9, {depth}, {Be(0, 4) + depth}, false, false},
      {"LIST of qemu:other", 9, {"qemu:other", "qemu"}, {}, false, false},
      {"SET of the depth", 10, {depth}, {Be(kMetaContextAllocationDepth, 4) + depth}, false, true},
      {"SET of both", 10, {depth, base},
       {Be(kMetaContextBaseAllocation, 4) + base, Be(kMetaContextAllocationDepth, 4) + depth}, true, true},
      {"SET of qemu:", 10, {"qemu:"}, {}, false, false},
      {"SET of nothing", 10, {}, {}, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    script_ = Script{};
    ASSERT_EQ(Run(Opt(8) + Opt(c.opt, queries(c.queries)) + Go("")), HandshakeOutcome::kTransmission);
    const auto r = Replies(script_.out);
    // Besides the contexts there are at least two replies: the acknowledgement of option 8 at r[0]
    // and the one that closes the meta context option.
    ASSERT_GE(r.size(), 2 + c.answered.size());
    for (size_t i = 0; i < c.answered.size(); ++i) {
      EXPECT_EQ(r[1 + i].type, kRepMeta);
      EXPECT_EQ(r[1 + i].data, c.answered[i]);
    }
    // The acknowledgement right after the expected contexts shows that no further context was
    // sent.
    EXPECT_EQ(r[1 + c.answered.size()].type, kAck);
    EXPECT_EQ(result_.baseAllocation, c.baseSelected);
    EXPECT_EQ(result_.allocationDepth, c.depthSelected);
  }
  // STARTTLS forgets it as it forgets base:allocation.
  script_ = Script{};
  ASSERT_EQ(Run(Opt(8) + Meta(10, depth) + Opt(5) + Go(""), true), HandshakeOutcome::kTransmission);
  EXPECT_FALSE(result_.allocationDepth);
}

// What the client finally has selected: the last SET_META_CONTEXT decides,
// refused or not; "base:" is a query of LIST only; a selection belongs to
// the export it named.
TEST_F(HandshakeTest, TheLastSetMetaContextForThePickedExportDecides) {
  const std::string set = Meta(10, "base:allocation");
  struct Case {
    const char* what;
    std::string options;
    bool selected;
  };
  // The malformed SET gives an empty name and announces two queries, but brings none. It is
  // refused like the one over 64 KiB, and both still drop the earlier selection.
  const Case cases[] = {
      {"base:allocation", set + Go(""), true},
      {"base: is ignored by SET", Meta(10, "base:") + Go(""), false},
      {"a SET naming nothing replaces", set + Meta(10, "other:thing") + Go(""), false},
      {"a SET of an unknown export replaces", set + Meta(10, "base:allocation", "9") + Go(""), false},
      {"a malformed SET replaces", set + Opt(10, Be(0, 4) + Be(2, 4)) + Go(""), false},
      {"a SET over 64 KiB replaces", set + Opt(10, std::string(100000, 'z')) + Go(""), false},
      {"a later SET selects again", Meta(10, "base:allocation", "9") + set + Go(""), true},
      {"LIST and INFO keep it", set + Meta(9, "base:") + Go("1", 6) + Go(""), true},
      {"selected for 1, GO 1", Meta(10, "base:allocation", "1") + Go("1"), true},
      {"selected for 1, GO \"\"", Meta(10, "base:allocation", "1") + Go(""), false},
      {"selected for 1, EXPORT_NAME 5", Meta(10, "base:allocation", "1") + Opt(1, "5"), false},
      {"selected for \"\", EXPORT_NAME \"\"", set + Opt(1, ""), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    script_ = Script{};
    // Option 8 goes first, since a SET before structured replies is refused and could select
    // nothing.
    ASSERT_EQ(Run(Opt(8) + c.options), HandshakeOutcome::kTransmission);
    EXPECT_EQ(result_.baseAllocation, c.selected);
  }
  // The SET of "base:" answers no context, only its acknowledgement.
  script_ = Script{};
  ASSERT_EQ(Run(Opt(8) + Meta(10, "base:") + Go("")), HandshakeOutcome::kTransmission);
  const auto r = Replies(script_.out);
  ASSERT_GE(r.size(), 2u);
  EXPECT_EQ(r[1].type, kAck);
}

TEST_F(HandshakeTest, StartTlsForgetsWhatWasAgreedInPlain) {
  // The client does not repeat its options after STARTTLS, so whatever is still set at the end
  // would have been carried over from the plain part.
  ASSERT_EQ(Run(Opt(8) + Meta(10, "base:allocation") + Opt(5) + Go(""), true), HandshakeOutcome::kTransmission);
  EXPECT_EQ(script_.upgrades, 1);
  EXPECT_TRUE(result_.tls);
  EXPECT_FALSE(result_.structuredReplies);
  EXPECT_FALSE(result_.baseAllocation);
}

TEST_F(HandshakeTest, TlsRequiredRefusesEverythingButStartTlsAndEndsAtAnExportName) {
  // EXPORT_NAME has no error reply in the protocol, so the server can only end the session. That
  // is why three options get two replies.
  ASSERT_EQ(Run(Opt(3) + Go("") + Opt(1, ""), true, true), HandshakeOutcome::kEnd);
  const auto r = Replies(script_.out);
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].type, kErrTlsReqd);
  EXPECT_EQ(r[1].type, kErrTlsReqd);
  script_ = Script{};
  ASSERT_EQ(Run(Opt(5) + Opt(3) + Go(""), true, true), HandshakeOutcome::kTransmission);
  script_ = Script{};
  // Set after the new Script, whose default is true; Run leaves it alone.
  script_.tlsOk = false;
  EXPECT_EQ(Run(Opt(5) + Go(""), true, true), HandshakeOutcome::kEnd);
}

TEST_F(HandshakeTest, BadClientsAreCutOff) {
  // These scripts include the client's flags, so they go through RunRaw, which adds nothing in
  // front.
  const std::vector<std::string> cases = {
      Be(0, 4) + Go(""),                                    // not fixed newstyle
      Be(7, 4) + Go(""),                                    // a flag unknown
      Be(3, 4) + Be(1, 8) + Be(7, 4) + Be(0, 4),            // a wrong option magic
      Be(3, 4) + Opt(1, "no such export"),                  // EXPORT_NAME of nothing served
      Be(3, 4) + Be(kIHaveOpt, 8) + Be(7, 4) + Be(0xFFFFFFFF, 4) + "short",  // 4 GiB announced
  };
  for (const std::string& c : cases) {
    script_ = Script{};
    script_.in = c;
    EXPECT_EQ(RunRaw(), HandshakeOutcome::kEnd);
  }
  std::string flood;
  // One option more than allowed, because of the <=. Each is harmless and merely unsupported;
  // without the bound a client could keep the negotiation going forever.
  for (unsigned i = 0; i <= kHandshakeMaxOptions; ++i) flood += Opt(77);
  script_ = Script{};
  EXPECT_EQ(Run(flood + Go("")), HandshakeOutcome::kEnd);
  // The options up to the bound are each answered, and the one beyond it ends the session without
  // a reply.
  EXPECT_EQ(Replies(script_.out).size(), kHandshakeMaxOptions);
}

}  // namespace
