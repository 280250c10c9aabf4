// RadiusClient: requests built as radcli attribute lists and sent through its server loop.
#include "server/radius_client.h"

#include <netdb.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <poll.h>
#include <radcli/radcli.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <array>
#include <charconv>
#include <fstream>
#include <limits>

#include "common/cryptoutil/wipe.h"
#include "server/radius_packet.h"

namespace vexlo::server {
namespace {

// The attributes the server sends or reads; radcli needs their types. Kept here, so that no
// dictionary file has to be readable after the privilege drop.
constexpr std::string_view kDictionary =
    "ATTRIBUTE User-Name 1 string\n"
    "ATTRIBUTE User-Password 2 string\n"
    "ATTRIBUTE NAS-IP-Address 4 ipaddr\n"
    "ATTRIBUTE NAS-Port 5 integer\n"
    "ATTRIBUTE Service-Type 6 integer\n"
    "ATTRIBUTE Framed-IP-Address 8 ipaddr\n"
    "ATTRIBUTE Reply-Message 18 string\n"
    "ATTRIBUTE Session-Timeout 27 integer\n"
    "ATTRIBUTE Calling-Station-Id 31 string\n"
    "ATTRIBUTE NAS-Identifier 32 string\n"
    "ATTRIBUTE Acct-Status-Type 40 integer\n"
    "ATTRIBUTE Acct-Delay-Time 41 integer\n"
    "ATTRIBUTE Acct-Input-Octets 42 integer\n"
    "ATTRIBUTE Acct-Output-Octets 43 integer\n"
    "ATTRIBUTE Acct-Session-Id 44 string\n"
    "ATTRIBUTE Acct-Authentic 45 integer\n"
    "ATTRIBUTE Acct-Session-Time 46 integer\n"
    "ATTRIBUTE Acct-Input-Packets 47 integer\n"
    "ATTRIBUTE Acct-Output-Packets 48 integer\n"
    "ATTRIBUTE Acct-Terminate-Cause 49 integer\n"
    "ATTRIBUTE Acct-Input-Gigawords 52 integer\n"
    "ATTRIBUTE Acct-Output-Gigawords 53 integer\n"
    "ATTRIBUTE NAS-Port-Type 61 integer\n"
    "ATTRIBUTE NAS-IPv6-Address 95 ipv6addr\n";

// ServerSetting writes one entry per configured server, and radcli keeps each server list in an
// array of SERVER_MAX entries. The limit that New enforces at run time must therefore not exceed
// radcli's own.
static_assert(kMaxRadiusServers <= SERVER_MAX);

// Service-Type, NAS-Port-Type and Acct-Authentic travel as plain integers, and the dictionary
// above defines no value names, so the numbers are given here.
constexpr std::uint32_t kServiceFramed = 2;
constexpr std::uint32_t kNasPortVirtual = 5;
constexpr std::uint32_t kAuthenticRadius = 1;

struct HandleDeleter {
  void operator()(rc_handle* h) const { rc_destroy(h); }
};
using Handle = std::unique_ptr<rc_handle, HandleDeleter>;

struct PairsDeleter {
  void operator()(VALUE_PAIR* p) const { rc_avpair_free(p); }
};
using Pairs = std::unique_ptr<VALUE_PAIR, PairsDeleter>;

// "HOST:PORT:SECRET,..." as radcli's authserver and acctserver settings take it.
std::string ServerSetting(const RadiusSettings& s, const std::string& secret, bool accounting) {
  std::string text;
  for (const RadiusServer& server : s.servers) {
    if (!text.empty()) text += ',';
    // Only an IPv6 literal has a colon in the host. Without brackets its colons could not be told
    // from those that separate port and secret.
    const bool v6 = server.host.find(':') != std::string::npos;
    // ParseRadiusServer refuses port 65535, so adding one for accounting still gives a valid port.
    text += (v6 ? "[" + server.host + "]" : server.host) + ":" +
            std::to_string(server.port + (accounting ? 1 : 0)) + ":" + secret;
  }
  return text;
}

// Returns a handle that is ready for a request: settings added, then applied, then the dictionary
// loaded. New calls it once as a trial and Account calls it for each record, so no handle outlives
// the call that made it.
Result<Handle> NewHandle(const RadiusSettings& s, const std::string& secret) {
  rc_handle* raw = rc_new();
  if (!raw) return Error::New("radius: out of memory");
  raw = rc_config_init(raw);  // frees the handle when it fails
  if (!raw) return Error::New("radius: cannot set up the client");
  // Ownership starts only here. Wrapping the pointer before rc_config_init would free the handle
  // twice when that call fails. From here on each return releases it.
  Handle handle(raw);
  const std::string timeout = std::to_string(s.timeout.count());
  // The settings count the attempts after the first, while radcli is given the total: the default
  // of 2 retries becomes 3 attempts.
  const std::string attempts = std::to_string(s.retries + 1);
  std::string auth = ServerSetting(s, secret, false);
  std::string acct = ServerSetting(s, secret, true);
  const bool servers = rc_add_config(raw, "authserver", auth.c_str(), "vexlo-server", 0) == 0 &&
                       rc_add_config(raw, "acctserver", acct.c_str(), "vexlo-server", 0) == 0;
  // Both strings are wiped before the result is looked at, so the error return below does not skip
  // it.
  cryptoutil::Wipe(auth);
  cryptoutil::Wipe(acct);
  // The calls are chained so that the first failure stops the rest. The dictionary has to be in
  // the handle before a Request uses it, because rc_avpair_add looks up each attribute's type
  // there.
  if (!servers || rc_add_config(raw, "radius_timeout", timeout.c_str(), "vexlo-server", 0) != 0 ||
      rc_add_config(raw, "radius_retries", attempts.c_str(), "vexlo-server", 0) != 0 ||
      rc_apply_config(raw) != 0 ||
      rc_read_dictionary_from_buffer(raw, kDictionary.data(), kDictionary.size()) != 0) {
    return Error::New("radius: cannot set up the client");
  }
  return handle;
}

// A list that owns the pairs added to it.
class Request {
 public:
  // The handle is borrowed and has to outlive the request; Account declares it first for that
  // reason.
  explicit Request(rc_handle* h) : handle_(h) {}
  ~Request() {
    if (pairs_) rc_avpair_free(pairs_);
  }
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;

  // A failure sticks: once ok_ is false, later calls to Text and Number add nothing and return
  // false. A caller can add a whole record and ask Ok once at the end. A value that is too long is
  // refused, not cut short.
  bool Text(int attribute, std::string_view value) {
    if (value.size() > AUTH_STRING_LEN) return ok_ = false;
    ok_ = ok_ && rc_avpair_add(handle_, &pairs_, attribute, value.data(), static_cast<int>(value.size()), 0);
    return ok_;
  }
  bool Number(int attribute, std::uint32_t value) {
    // The value is handed over in host byte order, also for an address; radcli converts it when it
    // builds the packet.
    ok_ = ok_ && rc_avpair_add(handle_, &pairs_, attribute, &value, 0, 0);
    return ok_;
  }
  bool Ok() const { return ok_; }
  VALUE_PAIR* Pairs() const { return pairs_; }

 private:
  rc_handle* const handle_;
  VALUE_PAIR* pairs_ = nullptr;
  bool ok_ = true;
};

// Turns a radcli result into text for the log. Only a time-out and a mismatched answer get their
// own wording; other failures share the last one.
std::string_view Outcome(int rc) {
  switch (rc) {
    case TIMEOUT_RC: return "no RADIUS server answered";
    case BADRESP_RC:
    case BADRESPID_RC: return "a RADIUS server sent an answer that does not match the request";
    default: return "the RADIUS request failed";
  }
}

}  // namespace

// Splits text into host and port, then checks both. "[fd00::6]:1645" gives host fd00::6 and port
// 1645, and "radius.example" keeps the default port.
Result<RadiusServer> ParseRadiusServer(std::string_view text) {
  RadiusServer server;
  std::string_view host = text;
  // A null data pointer means that no port was written. "host:" leaves an empty view that is not
  // null, so it goes to the number check and is refused there instead of getting the default port.
  std::string_view port;
  if (text.starts_with('[')) {
    auto close = text.find(']');
    if (close == std::string_view::npos) return Error::New("expected HOST[:PORT]");
    host = text.substr(1, close - 1);
    std::string_view rest = text.substr(close + 1);
    if (!rest.empty()) {
      if (!rest.starts_with(':')) return Error::New("expected HOST[:PORT]");
      port = rest.substr(1);
    }
  } else if (auto colon = text.find(':'); colon != std::string_view::npos) {
    // With a second colon and no brackets, the last group of an IPv6 address could be read as a
    // port.
    if (text.find(':', colon + 1) != std::string_view::npos) return Error::New("an IPv6 address needs brackets");
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  if (host.empty()) return Error::New("expected HOST[:PORT]");
  if (port.data() != nullptr) {
    // Wider than 16 bits, so that 70000 is seen as out of range and not wrapped to 4464.
    unsigned value = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    // The end check refuses trailing characters, as in "1812x", which from_chars alone would
    // accept as 1812.
    if (ec != std::errc() || end != port.data() + port.size() || value == 0 || value > 65534) {
      return Error::New("the port must be a number from 1 to 65534 (accounting uses the next one)");
    }
    server.port = static_cast<std::uint16_t>(value);
  }
  server.host = std::string(host);
  return server;
}

std::string CallingStation(std::string_view remote) {
  if (remote.starts_with('[')) {
    auto close = remote.find(']');
    return std::string(remote.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
  }
  auto colon = remote.rfind(':');
  return std::string(colon == std::string_view::npos ? remote : remote.substr(0, colon));
}

// Checks the number of servers, reads and checks the secret, and tries out a radcli handle before
// the client exists. No request is sent here.
Result<std::unique_ptr<RadiusClient>> RadiusClient::New(RadiusSettings settings) {
  if (settings.servers.empty()) return Error::New("radius: no server given");
  if (settings.servers.size() > kMaxRadiusServers) {
    return Error::New("radius: at most " + std::to_string(kMaxRadiusServers) + " servers");
  }
  std::ifstream in(settings.secret_file, std::ios::binary);
  if (!in) return Error::New("radius: cannot read the secret file " + settings.secret_file);
  // A little more than the longest secret is enough to tell that a file holds too much.
  std::string secret(MAX_SECRET_LENGTH + 3, '\0');
  // A file shorter than the buffer sets the stream's fail bit, which is expected here; gcount
  // tells how many bytes really came. The three spare bytes leave room for a final "\r\n" and one
  // byte too many.
  in.read(secret.data(), static_cast<std::streamsize>(secret.size()));
  secret.resize(static_cast<std::size_t>(in.gcount()));
  while (!secret.empty() && (secret.back() == '\n' || secret.back() == '\r')) secret.pop_back();
  if (secret.empty()) return Error::New("radius: the secret file " + settings.secret_file + " is empty");
  // radcli's server settings are split at commas and blanks.
  if (secret.size() > MAX_SECRET_LENGTH || secret.find_first_of(std::string_view("\0\n\r\t ,", 6)) != std::string::npos) {
    // The message below names the file and the limit but does not quote the secret.
    cryptoutil::Wipe(secret);
    return Error::New("radius: the secret in " + settings.secret_file + " must be one line of at most " +
                      std::to_string(MAX_SECRET_LENGTH) + " bytes without blanks or commas");
  }
  // Fails now, not at the first login, when radcli cannot be set up.
  if (auto handle = NewHandle(settings, secret); !handle) {
    cryptoutil::Wipe(secret);
    return handle.error();
  }
  return std::unique_ptr<RadiusClient>(new RadiusClient(std::move(settings), std::move(secret)));
}

// secret_ is the one member that is not const, so that it can be overwritten here.
RadiusClient::~RadiusClient() { cryptoutil::Wipe(secret_); }

// Builds one packet and offers it to the servers in turn. The first answer that Exchange accepts
// decides, a reject included, so a later server is not asked to overrule an earlier one. Only a
// failed exchange moves on.
Result<RadiusAnswer> RadiusClient::Authenticate(std::string_view user, std::string_view password,
                                                std::string_view calling_station) const {
  RadiusAnswer answer;
  radius::AccessRequest request;
  request.user = user;
  request.password = password;
  request.nas_identifier = settings_.nas_identifier;
  request.calling_station = calling_station;
  // A fresh id and authenticator for each login tie the answer to this request. They stay the same
  // for all servers and retransmissions of the call, because DecodeAnswer checks against this one
  // request.
  if (RAND_bytes(&request.id, 1) != 1 ||
      RAND_bytes(request.authenticator.data(), static_cast<int>(request.authenticator.size())) != 1) {
    return Error::New("radius: no random numbers");
  }
  auto packet = radius::EncodeAccessRequest(request, secret_);
  if (!packet) return answer;  // a name or password that RADIUS cannot carry is never accepted
  // The packet carries the hidden password, so it is wiped on each way out. The wiper is declared
  // after the packet and therefore destroyed before it, while the bytes still exist.
  struct Wiper {
    std::vector<std::uint8_t>& p;
    ~Wiper() { OPENSSL_cleanse(p.data(), p.size()); }
  } wiper{*packet};

  std::string failures;
  for (const RadiusServer& server : settings_.servers) {
    auto got = Exchange(server, *packet, request);
    if (!got) {
      // Each server's reason is kept, so that the final error tells a failed name lookup from a
      // time-out.
      failures += (failures.empty() ? "" : "; ") + server.host + ":" + std::to_string(server.port) + ": " +
                  got.error().Message();
      continue;
    }
    // A challenge counts as not accepted, like a reject: there is no second round to answer it.
    answer.accepted = got->code == radius::kAccessAccept;
    if (!answer.accepted) return answer;
    // 255.255.255.254 asks the NAS to pick one, 255.255.255.255 the user to: the pool's choice.
    if (got->framed_address && *got->framed_address < 0xfffffffe) {
      answer.framed_address = net::IPv4Address::FromUint32(*got->framed_address);
    }
    // A Session-Timeout of 0 from the server ends up the same as none.
    if (got->session_timeout) answer.session_timeout = std::chrono::seconds(*got->session_timeout);
    return answer;
  }
  return Error::New("no RADIUS server answered (" + failures + ")");
}

// Resolves the name, sends the packet and waits, up to retries + 1 times. With the defaults a
// silent server costs 3 attempts of 3 seconds, so 9 seconds, before Authenticate goes on to the
// next. Name resolution comes on top and is not bounded by the time-out.
Result<radius::Answer> RadiusClient::Exchange(const RadiusServer& server, std::span<const std::uint8_t> packet,
                                              const radius::AccessRequest& request) const {
  addrinfo hints{};
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string port = std::to_string(server.port);
  if (getaddrinfo(server.host.c_str(), port.c_str(), &hints, &found) != 0 || !found) {
    return Error::New("cannot resolve the name");
  }
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> address(found, freeaddrinfo);
  // Only the first address found is tried, with its own family, so IPv4 and IPv6 servers both
  // work.
  const int fd = socket(found->ai_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Error::New(std::string("socket: ") + std::strerror(errno));
  struct Closer {
    int fd;
    ~Closer() { close(fd); }
  } closer{fd};
  // Connecting a datagram socket sends nothing. It fixes the peer, so the kernel passes on only
  // datagrams from that address and port, and a refused port can show up as an error from send or
  // recv instead of a full time-out.
  if (connect(fd, found->ai_addr, found->ai_addrlen) != 0) return Error::New(std::string("connect: ") + std::strerror(errno));

  std::array<std::uint8_t, radius::kMaxPacket> buffer{};
  std::string last = "no answer";
  // Retransmissions repeat the same packet: a server that answered a lost reply answers again.
  for (int attempt = 0; attempt <= settings_.retries; ++attempt) {
    if (send(fd, packet.data(), packet.size(), 0) < 0) return Error::New(std::string("send: ") + std::strerror(errno));
    // The deadline is set once per attempt. Packets that are ignored below do not extend it, so a
    // stream of stray answers cannot hold the login up indefinitely.
    const auto deadline = std::chrono::steady_clock::now() + settings_.timeout;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      // The cast drops fractions, so less than a millisecond left counts as over. This also keeps
      // a negative time-out, which means forever, away from poll.
      if (left.count() <= 0) break;
      pollfd p{fd, POLLIN, 0};
      const int ready = poll(&p, 1, static_cast<int>(left.count()));
      // A signal only restarts the wait with the time that is left. A time-out or another poll
      // error ends this attempt.
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) break;
      const ssize_t n = recv(fd, buffer.data(), buffer.size(), 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        return Error::New(std::string("receive: ") + std::strerror(errno));
      }
      // A late answer to an earlier attempt still fits, because each attempt sent the same id and
      // authenticator.
      auto answer = radius::DecodeAnswer(std::span(buffer.data(), static_cast<std::size_t>(n)), request, secret_);
      if (answer) return answer;
      last = "ignored an answer: " + answer.error().Message();  // a forged or stray packet: wait on
    }
  }
  // The reason for the last ignored answer survives later silent attempts, so a wrong shared
  // secret is not reported as plain silence.
  return Error::New(last == "no answer" ? "no answer in time" : last);
}

// Builds the attribute list for one record and lets radcli do the sending, the retransmissions and
// the change of server. It blocks until a server acknowledges or radcli gives up.
Error RadiusClient::Account(const RadiusAccountingRecord& record) const {
  auto handle = NewHandle(settings_, secret_);
  if (!handle) return handle.error();
  Request request(handle->get());
  constexpr std::uint64_t kWord = std::uint64_t{1} << 32;
  request.Number(PW_ACCT_STATUS_TYPE, static_cast<std::uint32_t>(record.kind));
  request.Text(PW_ACCT_SESSION_ID, record.session_id);
  request.Text(PW_USER_NAME, record.user);
  request.Text(PW_NAS_IDENTIFIER, settings_.nas_identifier);
  request.Text(PW_CALLING_STATION_ID, record.calling_station);
  request.Number(PW_FRAMED_IP_ADDRESS, record.framed_address.ToUint32());
  request.Number(PW_SERVICE_TYPE, kServiceFramed);
  request.Number(PW_NAS_PORT_TYPE, kNasPortVirtual);
  request.Number(PW_ACCT_AUTHENTIC, kAuthenticRadius);
  // A Start record has no time or traffic to report yet.
  if (record.kind != RadiusAccountingRecord::Kind::kStart) {
    const TunnelTraffic& t = record.traffic;
    // Limits a counter to 32 bits at its largest value; a plain cast would wrap and make a long
    // session look short.
    const auto clamp = [](std::uint64_t v) {
      return static_cast<std::uint32_t>(std::min<std::uint64_t>(v, std::numeric_limits<std::uint32_t>::max()));
    };
    request.Number(PW_ACCT_SESSION_TIME, clamp(static_cast<std::uint64_t>(record.session_time.count())));
    // RADIUS integers have 32 bits, so a byte count is split into a remainder and a number of full
    // 2^32 words. 5000000000 bytes become 705032704 octets and 1 gigaword.
    request.Number(PW_ACCT_INPUT_OCTETS, static_cast<std::uint32_t>(t.bytes_in % kWord));
    request.Number(PW_ACCT_INPUT_GIGAWORDS, clamp(t.bytes_in / kWord));
    request.Number(PW_ACCT_OUTPUT_OCTETS, static_cast<std::uint32_t>(t.bytes_out % kWord));
    request.Number(PW_ACCT_OUTPUT_GIGAWORDS, clamp(t.bytes_out / kWord));
    request.Number(PW_ACCT_INPUT_PACKETS, clamp(t.packets_in));
    request.Number(PW_ACCT_OUTPUT_PACKETS, clamp(t.packets_out));
  }
  if (record.kind == RadiusAccountingRecord::Kind::kStop) {
    request.Number(PW_ACCT_TERMINATE_CAUSE, static_cast<std::uint32_t>(record.cause));
  }
  // One check covers all the additions above, since a failed one sticks. An incomplete record is
  // not sent.
  if (!request.Ok()) return Error::New("radius: the accounting record does not fit");

  std::array<char, PW_MAX_MSG_SIZE> message{};
  VALUE_PAIR* received = nullptr;
  // PW_ACCOUNTING_REQUEST makes radcli use the acctserver list. The second zero keeps it from
  // adding a NAS-Port.
  const int rc = rc_aaa(handle->get(), 0, request.Pairs(), &received, message.data(), 0, PW_ACCOUNTING_REQUEST);
  // radcli allocates the list of received attributes and the caller has to free it, also when the
  // call failed.
  Pairs reply(received);
  if (rc != OK_RC) return Error::New(std::string(Outcome(rc)));
  return Error();
}

}  // namespace vexlo::server
