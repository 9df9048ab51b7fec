// Fixed-newstyle negotiation, one option at a time: read its header, read
// (or skip) its data, answer it. Each option's handler answers either a
// reply already sent (go on), the start of the request phase, or the end.
#include "export/handshake_newstyle.h"

#include <endian.h>

#include <algorithm>
#include <cstring>

namespace {

constexpr uint64_t kNbdMagic = 0x4e42444d41474943ull;    // "NBDMAGIC"
constexpr uint64_t kOptionMagic = 0x49484156454F5054ull;  // "IHAVEOPT"
constexpr uint64_t kOptionReplyMagic = 0x3e889045565a9ull;

constexpr uint16_t kFlagFixedNewstyle = 1 << 0;
constexpr uint16_t kFlagNoZeroes = 1 << 1;
constexpr uint32_t kClientFlagsKnown = kFlagFixedNewstyle | kFlagNoZeroes;

enum Option : uint32_t {
  kOptExportName = 1,
  kOptAbort = 2,
  kOptList = 3,
  kOptStartTls = 5,
  kOptInfo = 6,
  kOptGo = 7,
  kOptStructuredReply = 8,
  kOptListMetaContext = 9,
  kOptSetMetaContext = 10,
};

enum Reply : uint32_t {
  kRepAck = 1,
  kRepServer = 2,
  kRepInfo = 3,
  kRepMetaContext = 4,
  kRepErrUnsup = 0x80000001,
  kRepErrPolicy = 0x80000002,
  kRepErrInvalid = 0x80000003,
  kRepErrTlsReqd = 0x80000005,
  kRepErrUnknown = 0x80000006,
  kRepErrTooBig = 0x80000009,
};

enum Info : uint16_t { kInfoExport = 0, kInfoName = 1, kInfoDescription = 2, kInfoBlockSize = 3 };

constexpr char kBaseAllocation[] = "base:allocation";
constexpr char kAllocationDepth[] = "qemu:allocation-depth";
constexpr size_t kMaxString = 4096;  // names and queries, as the protocol bounds them

void Put16(std::string* s, uint16_t v) {
  v = htobe16(v);
  s->append(reinterpret_cast<const char*>(&v), sizeof v);
}
void Put32(std::string* s, uint32_t v) {
  v = htobe32(v);
  s->append(reinterpret_cast<const char*>(&v), sizeof v);
}
void Put64(std::string* s, uint64_t v) {
  v = htobe64(v);
  s->append(reinterpret_cast<const char*>(&v), sizeof v);
}

// Reads big-endian numbers and strings from an option's data, never past
// its end.
class DataReader {
 public:
  explicit DataReader(const std::string& data) : data_(data) {}
  bool U16(uint16_t* v) { return Take(v, sizeof *v) && (*v = be16toh(*v), true); }
  bool U32(uint32_t* v) { return Take(v, sizeof *v) && (*v = be32toh(*v), true); }
  bool String(size_t len, std::string* out) {
    if (len > Left()) return false;
    out->assign(data_, pos_, len);
    pos_ += len;
    return true;
  }
  size_t Left() const { return data_.size() - pos_; }

 private:
  bool Take(void* v, size_t n) {
    if (n > Left()) return false;
    std::memcpy(v, data_.data() + pos_, n);
    pos_ += n;
    return true;
  }
  const std::string& data_;
  size_t pos_ = 0;
};

enum class Step { kNext, kTransmission, kEnd };

class Negotiation {
 public:
  Negotiation(const HandshakeStream& stream, const HandshakeConfig& config, HandshakeResult* result,
              std::string* why)
      : stream_(stream), config_(config), result_(result), why_(why) {}

  HandshakeOutcome Run();

 private:
  bool Read(void* buf, size_t n) { return stream_.read(stream_.ctx, buf, n); }
  bool Write(const std::string& s) { return stream_.write(stream_.ctx, s.data(), s.size()); }
  Step Cut(const std::string& why) {
    *why_ = why;
    return Step::kEnd;
  }
  Step Lost() { return Cut("the client's stream ended during the negotiation"); }

  // One option reply; kNext, or kEnd when it could not be sent.
  Step Send(uint32_t type, const std::string& data = "") {
    std::string s;
    Put64(&s, kOptionReplyMagic);
    Put32(&s, option_);
    Put32(&s, type);
    Put32(&s, static_cast<uint32_t>(data.size()));
    s += data;
    return Write(s) ? Step::kNext : Lost();
  }
  Step Refuse(uint32_t type, const std::string& message) { return Send(type, message); }

  bool Greet();
  Step OneOption();
  Step ExportName();
  Step List();
  Step StartTls();
  Step InfoOrGo();
  Step MetaContext();
  const HandshakeExport* Find(const std::string& name, size_t* index) const;
  void Pick(size_t index);
  std::string InfoExport(const HandshakeExport& e) const;

  const HandshakeStream& stream_;
  const HandshakeConfig& config_;
  HandshakeResult* result_;
  std::string* why_;
  bool noZeroes_ = false;
  // The export the selected metadata context was selected for: it applies
  // to that export only.
  std::string metaExport_;
  uint32_t option_ = 0;
  std::string data_;  // the current option's data (at most kHandshakeMaxOptionData)
};

bool Negotiation::Greet() {
  std::string s;
  Put64(&s, kNbdMagic);
  Put64(&s, kOptionMagic);
  Put16(&s, kFlagFixedNewstyle | kFlagNoZeroes);
  uint32_t clientFlags = 0;
  if (!Write(s) || !Read(&clientFlags, sizeof clientFlags)) {
    *why_ = "the client's stream ended before the negotiation";
    return false;
  }
  clientFlags = be32toh(clientFlags);
  // A client without fixed newstyle could not read our replies to the
  // options we do not know; one with flags we do not know wants something
  // this server cannot give.
  if ((clientFlags & kFlagFixedNewstyle) == 0 || (clientFlags & ~kClientFlagsKnown) != 0) {
    *why_ = "the client's flags " + std::to_string(clientFlags) + " are not fixed newstyle";
    return false;
  }
  noZeroes_ = (clientFlags & kFlagNoZeroes) != 0;
  return true;
}

// The client's final choice: a context selected for another export does
// not come along.
void Negotiation::Pick(size_t index) {
  result_->exportIndex = index;
  if ((*config_.exports)[index].name != metaExport_) result_->baseAllocation = result_->allocationDepth = false;
}

const HandshakeExport* Negotiation::Find(const std::string& name, size_t* index) const {
  for (size_t i = 0; i < config_.exports->size(); ++i) {
    if ((*config_.exports)[i].name == name) {
      *index = i;
      return &(*config_.exports)[i];
    }
  }
  return nullptr;
}

Step Negotiation::ExportName() {
  size_t index = 0;
  const HandshakeExport* e = Find(data_, &index);
  // This option has no error reply: a name we do not serve ends it.
  if (e == nullptr) return Cut("the client asked for the export \"" + data_.substr(0, 256) + "\", which is not served");
  std::string s;
  Put64(&s, e->sizeBytes);
  Put16(&s, config_.transmissionFlags);
  if (!noZeroes_) s.append(124, '\0');
  if (!Write(s)) return Lost();
  Pick(index);
  return Step::kTransmission;
}

Step Negotiation::List() {
  if (!data_.empty()) return Refuse(kRepErrInvalid, "NBD_OPT_LIST takes no data");
  for (const HandshakeExport& e : *config_.exports) {
    std::string d;
    Put32(&d, static_cast<uint32_t>(e.name.size()));
    d += e.name;
    d += e.description;
    if (Send(kRepServer, d) != Step::kNext) return Step::kEnd;
  }
  return Send(kRepAck);
}

Step Negotiation::StartTls() {
  if (!data_.empty()) return Refuse(kRepErrInvalid, "NBD_OPT_STARTTLS takes no data");
  if (stream_.startTls == nullptr) return Refuse(kRepErrPolicy, "this server has no TLS");
  if (result_->tls) return Refuse(kRepErrInvalid, "TLS is on already");
  if (Send(kRepAck) != Step::kNext) return Step::kEnd;
  if (!stream_.startTls(stream_.ctx)) return Cut("the TLS handshake failed");
  // What was agreed in plain could have been changed on the way: it is
  // negotiated again under TLS.
  result_->structuredReplies = false;
  result_->baseAllocation = result_->allocationDepth = false;
  result_->tls = true;
  return Step::kNext;
}

std::string Negotiation::InfoExport(const HandshakeExport& e) const {
  std::string d;
  Put16(&d, kInfoExport);
  Put64(&d, e.sizeBytes);
  Put16(&d, config_.transmissionFlags);
  return d;
}

Step Negotiation::InfoOrGo() {
  DataReader r(data_);
  uint32_t nameLen = 0;
  std::string name;
  uint16_t count = 0;
  if (!r.U32(&nameLen) || nameLen > kMaxString || !r.String(nameLen, &name) || !r.U16(&count) ||
      r.Left() != size_t{count} * 2) {
    return Refuse(kRepErrInvalid, "the export name and information requests do not fill the option");
  }
  bool wantName = false, wantDescription = false;
  for (uint16_t i = 0; i < count; ++i) {
    uint16_t info = 0;
    r.U16(&info);
    wantName |= info == kInfoName;
    wantDescription |= info == kInfoDescription;
  }
  size_t index = 0;
  const HandshakeExport* e = Find(name, &index);
  if (e == nullptr) return Refuse(kRepErrUnknown, "no export is named \"" + name.substr(0, 256) + "\"");
  if (Send(kRepInfo, InfoExport(*e)) != Step::kNext) return Step::kEnd;
  if (wantName) {
    std::string d;
    Put16(&d, kInfoName);
    d += e->name;
    if (Send(kRepInfo, d) != Step::kNext) return Step::kEnd;
  }
  if (wantDescription) {
    std::string d;
    Put16(&d, kInfoDescription);
    d += e->description;
    if (Send(kRepInfo, d) != Step::kNext) return Step::kEnd;
  }
  // Sent whether asked for or not: requests need not be aligned at all, so
  // a client that knows nothing of block sizes does nothing wrong.
  std::string d;
  Put16(&d, kInfoBlockSize);
  Put32(&d, config_.minBlock);
  Put32(&d, config_.preferredBlock);
  Put32(&d, config_.maxBlock);
  if (Send(kRepInfo, d) != Step::kNext || Send(kRepAck) != Step::kNext) return Step::kEnd;
  if (option_ == kOptInfo) return Step::kNext;
  Pick(index);
  return Step::kTransmission;
}

// LIST_META_CONTEXT and SET_META_CONTEXT: the contexts are base:allocation
// and qemu:allocation-depth. A list without queries lists both; a query of
// a namespace alone ("base:", "qemu:") lists that namespace's context, and
// a SET ignores it; a query of a context's full name names it; any other
// query names nothing. A SET has dropped the earlier selection already,
// whatever it answers.
Step Negotiation::MetaContext() {
  const bool set = option_ == kOptSetMetaContext;
  if (!result_->structuredReplies) return Refuse(kRepErrInvalid, "metadata contexts need structured replies first");
  DataReader r(data_);
  uint32_t nameLen = 0, queries = 0;
  std::string name;
  if (!r.U32(&nameLen) || nameLen > kMaxString || !r.String(nameLen, &name) || !r.U32(&queries)) {
    return Refuse(kRepErrInvalid, "the export name and query count do not fit the option");
  }
  bool base = false, depth = false;
  for (uint32_t i = 0; i < queries; ++i) {
    uint32_t len = 0;
    std::string query;
    if (!r.U32(&len) || len > kMaxString || !r.String(len, &query)) {
      return Refuse(kRepErrInvalid, "a query does not fit the option");
    }
    base |= query == kBaseAllocation || (!set && query == "base:");
    depth |= query == kAllocationDepth || (!set && query == "qemu:");
  }
  if (r.Left() != 0) return Refuse(kRepErrInvalid, "the option holds more than its queries");
  size_t index = 0;
  if (Find(name, &index) == nullptr) return Refuse(kRepErrUnknown, "no export is named \"" + name.substr(0, 256) + "\"");
  if (!set && queries == 0) base = depth = true;
  const struct {
    bool selected;
    uint32_t id;
    const char* name;
  } contexts[] = {{base, kMetaContextBaseAllocation, kBaseAllocation},
                  {depth, kMetaContextAllocationDepth, kAllocationDepth}};
  for (const auto& c : contexts) {
    if (!c.selected) continue;
    std::string d;
    Put32(&d, set ? c.id : 0);
    d += c.name;
    if (Send(kRepMetaContext, d) != Step::kNext) return Step::kEnd;
  }
  if (set) {
    result_->baseAllocation = base;
    result_->allocationDepth = depth;
    metaExport_ = name;
  }
  return Send(kRepAck);
}

Step Negotiation::OneOption() {
  uint8_t header[16];
  if (!Read(header, sizeof header)) return Lost();
  uint64_t magic;
  uint32_t len;
  std::memcpy(&magic, header, 8);
  std::memcpy(&option_, header + 8, 4);
  std::memcpy(&len, header + 12, 4);
  magic = be64toh(magic);
  option_ = be32toh(option_);
  len = be32toh(len);
  if (magic != kOptionMagic) return Cut("an option with a wrong magic number");
  // The data is taken up to the bound and the rest skipped in pieces, so a
  // length of 4 GiB costs no memory; the option is then refused.
  const size_t keep = std::min<size_t>(len, kHandshakeMaxOptionData);
  data_.resize(keep);
  if (keep > 0 && !Read(data_.data(), keep)) return Lost();
  for (uint64_t left = len - keep; left > 0;) {
    char sink[4096];
    const size_t n = static_cast<size_t>(std::min<uint64_t>(left, sizeof sink));
    if (!Read(sink, n)) return Lost();
    left -= n;
  }
  // A SET_META_CONTEXT replaces the selection even when it is refused.
  if (option_ == kOptSetMetaContext) result_->baseAllocation = result_->allocationDepth = false;
  if (option_ == kOptAbort) {
    // The client may or may not read this; it goes away either way.
    (void)Send(kRepAck);
    return Cut("");
  }
  if (config_.tlsRequired && !result_->tls && option_ != kOptStartTls) {
    if (option_ == kOptExportName) return Cut("the client asked for an export without TLS");
    return Refuse(kRepErrTlsReqd, "this server takes TLS only: NBD_OPT_STARTTLS first");
  }
  if (len > keep) {
    if (option_ == kOptExportName) return Cut("the client's export name is too long");
    return Refuse(kRepErrTooBig, "the option's data is too long");
  }
  switch (option_) {
    case kOptExportName:
      if (data_.size() > kMaxString) return Cut("the client's export name is too long");
      return ExportName();
    case kOptList:
      return List();
    case kOptStartTls:
      return StartTls();
    case kOptInfo:
    case kOptGo:
      return InfoOrGo();
    case kOptStructuredReply:
      if (!data_.empty()) return Refuse(kRepErrInvalid, "NBD_OPT_STRUCTURED_REPLY takes no data");
      result_->structuredReplies = true;
      return Send(kRepAck);
    case kOptListMetaContext:
    case kOptSetMetaContext:
      return MetaContext();
    default:
      return Refuse(kRepErrUnsup, "unknown option " + std::to_string(option_));
  }
}

HandshakeOutcome Negotiation::Run() {
  if (!Greet()) return HandshakeOutcome::kEnd;
  for (unsigned n = 0; n < kHandshakeMaxOptions; ++n) {
    switch (OneOption()) {
      case Step::kNext:
        break;
      case Step::kTransmission:
        return HandshakeOutcome::kTransmission;
      case Step::kEnd:
        return HandshakeOutcome::kEnd;
    }
  }
  *why_ = "the client sent more than " + std::to_string(kHandshakeMaxOptions) + " options";
  return HandshakeOutcome::kEnd;
}

}  // namespace

HandshakeOutcome Handshake_Newstyle(const HandshakeStream& stream, const HandshakeConfig& config,
                                    HandshakeResult* result, std::string* why) {
  why->clear();
  Negotiation n(stream, config, result, why);
  return n.Run();
}
