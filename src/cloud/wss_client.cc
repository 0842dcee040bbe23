#include "cloud/wss_client.h"

#include <json/reader.h>
#include <json/writer.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <chrono>
#include <cstdio>
#include <deque>
#include <sstream>
#include <utility>

#include "cloud/cloud_settings.h"
#include "cloud/curl_transfer.h"
#include "host/log.h"
#include "host/socket_io.h"
#include "host/text_utils.h"
#include "platform/ascii.h"

namespace corvane {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

constexpr int kDefaultPingTimeout = 600;
constexpr auto kConnectTimeout = std::chrono::seconds(30);
constexpr auto kCloseGrace = std::chrono::seconds(1);
constexpr auto kExternalCloseWait = std::chrono::seconds(10);

int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// A member read as text: texts as they are, anything else "".
std::string TextOf(const Json::Value& object, const char* name) {
  if (!object.isObject()) return "";
  const Json::Value& v = object[name];
  return v.isString() ? v.asString() : "";
}

// A member read as an integer; `missing` when absent or not a number.
int64_t IntOf(const Json::Value& object, const char* name, int64_t missing) {
  if (!object.isObject() || !object.isMember(name)) return missing;
  const Json::Value& v = object[name];
  if (v.isInt64()) return v.asInt64();
  if (v.isUInt64()) return INT64_MAX;
  if (v.isDouble()) return static_cast<int64_t>(v.asDouble());
  if (v.isBool()) return v.asBool() ? 1 : 0;
  return missing;
}

bool IsEmptyData(const Json::Value& data) {
  return data.isNull() || ((data.isObject() || data.isArray()) && data.empty());
}

std::string JsonEscaped(const std::string& text) {
  // The writer quotes and escapes a string value; its output is the JSON string literal.
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  builder["emitUTF8"] = true;
  return Json::writeString(builder, Json::Value(text));
}

// Adds every certificate of the PEM file to the context's store, beside the system store.
void AddCaFile(SSL_CTX* ctx, const std::string& file) {
  BIO* bio = BIO_new_file(file.c_str(), "r");
  if (!bio) {
    WriteLog(0, "Cannot read the CA file %s", file.c_str());
    return;
  }
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    X509_STORE_add_cert(store, cert);
    X509_free(cert);
  }
  ERR_clear_error();
  BIO_free(bio);
}

struct WssUrl {
  std::string host;
  std::string path;
};

// "wss://host/path": scheme wss (any case), a host, the path ("/" when none).
std::optional<WssUrl> SplitUrl(const std::string& url) {
  size_t sep = url.find("://");
  if (sep == std::string::npos || sep < 1) return std::nullopt;
  if (!EqualsIgnoreAsciiCase(std::string_view(url).substr(0, sep), "wss")) return std::nullopt;
  size_t start = sep + 3;
  size_t slash = url.find('/', start);
  WssUrl out;
  out.host = url.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
  out.path = slash == std::string::npos ? "/" : url.substr(slash);
  if (out.host.empty()) return std::nullopt;
  return out;
}

// Where the TCP connection goes: [Cloud] ConnectTo for cloud hosts, else the host itself.
std::pair<std::string, std::string> ConnectTarget(const std::string& host) {
  if (IsCloudHost(host, CloudDomain())) {
    std::string address = CloudConnectTo();
    size_t colon = address.rfind(':');
    if (!address.empty() && colon != std::string::npos && colon > 0) {
      std::string name = address.substr(0, colon);
      if (name.size() > 2 && name.front() == '[' && name.back() == ']')
        name = name.substr(1, name.size() - 2);
      return {name, address.substr(colon + 1)};
    }
  }
  return {host, "443"};
}

// A sender waiting for its frame. The first result stands: a write whose completion arrives
// after the connection's end already failed it changes nothing.
struct SendWait {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;  // guarded by mu
  bool ok = false;    // guarded by mu

  void Complete(bool result) {
    std::lock_guard lock(mu);
    if (done) return;
    done = true;
    ok = result;
    cv.notify_all();
  }
};

struct Outgoing {
  std::string text;
  std::shared_ptr<SendWait> wait;  // null: nobody waits
  bool close = false;
};

}  // namespace

std::optional<Json::Value> ParseJsonMessage(std::string_view text) {
  Json::CharReaderBuilder builder;
  builder["collectComments"] = false;
  builder["stackLimit"] = 256;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value value;
  std::string errors;
  try {
    if (!reader->parse(text.data(), text.data() + text.size(), &value, &errors))
      return std::nullopt;
  } catch (const std::exception&) {
    return std::nullopt;  // the reader throws when the nesting limit is passed
  }
  return value;
}

std::string WssLoginText(int ovela_id, int t, const std::string& sid) {
  return "{\"action\":\"login\", \"version\" : 2, \"from\": \"server\", \"target\": "
         "\"wss-server\", \"type\": \"request\", \"data\": {\"ovela_id\":\"" +
         std::to_string(ovela_id) + "\", \"t\":\"" + std::to_string(t) +
         "\", \"sid\":" + JsonEscaped(sid) + "}}";
}

std::string WssVncRelayText(const std::string& base64) {
  return "{\"action\":\"send_to_vnc\", \"version\" : 2, \"from\": \"server\", \"target\": "
         "\"wss-server\", \"type\": \"request\", \"data\": {\"vnc_data\":\"" +
         base64 + "\"}}";
}

std::string WssRequestText(const std::string& action, const std::string& target,
                           const Json::Value& data) {
  Json::Value m(Json::objectValue);
  m["action"] = action;
  m["from"] = "server";
  m["target"] = target.empty() ? "wss-server" : target;
  m["type"] = "request";
  m["version"] = 2;
  m["data"] = IsEmptyData(data) ? Json::Value() : data;
  return CompactJson(m) + "\n";
}

std::string WssResponseText(const std::string& action, const std::string& target, bool ok,
                            const Json::Value& data) {
  Json::Value m(Json::objectValue);
  m["action"] = action;
  m["from"] = "server";
  m["target"] = target.empty() ? "wss-server" : target;
  m["type"] = "response";
  m["version"] = 2;
  m["status"] = ok ? "success" : "error";
  if (IsEmptyData(data)) {
    m["data"]["message"] = ok ? "OK" : "Invalid request";
  } else {
    m["data"] = data;
  }
  return CompactJson(m) + "\n";
}

// ---- the connection's I/O ----

// The VNC relay connection between sessions: its descriptor and whether it is open. Each
// session adopts the descriptor on its own I/O context and hands it back when it ends.
class CWssClient::VncRelay {
 public:
  int fd = -1;                    // connecting thread only
  std::atomic<bool> open{false};  // fd >= 0, for other threads

  void CloseFd() {
    if (fd >= 0) ::close(fd);
    fd = -1;
    open.store(false);
  }
};

class CWssClient::Session : public std::enable_shared_from_this<Session> {
 public:
  using Stream = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

  Session(CWssClient& client, asio::io_context& io, ssl::context& tls)
      : client_(client),
        io_(io),
        ws_(io, tls),
        resolver_(io),
        watchdog_(io),
        grace_(io),
        finished_(io) {}

  // Connecting thread, from the context: the connection from start to end. The steps chain
  // through their completion handlers; End stops the context.
  void Start(WssUrl url, std::string login, int ping_timeout) {
    url_ = std::move(url);
    login_ = std::move(login);
    ping_timeout_ = ping_timeout;
    AdoptVnc();
    auto [address, port] = ConnectTarget(url_.host);
    resolver_.async_resolve(
        address, port,
        [self = shared_from_this()](beast::error_code ec, tcp::resolver::results_type results) {
          self->OnResolved(ec, std::move(results));
        });
  }

  // Any thread, with client_.mu_ held and this the current session: stop the connection.
  void RequestStop() {
    asio::post(io_, [self = shared_from_this()] { self->Stop(); });
  }

  // Connecting thread: a close frame when open, and the socket cut after a short grace.
  void Stop() {
    if (stopping_) return;
    stopping_ = true;
    watchdog_.cancel();
    if (vnc_ && vnc_reading_) {
      boost::system::error_code ec;
      vnc_->cancel(ec);
    }
    bool open;
    {
      std::lock_guard lock(client_.mu_);
      open = open_;
    }
    if (open && ws_.is_open() && !cut_) {
      Queue(Outgoing{"", nullptr, true});
      CutAfterGrace();
    } else {
      Cut();
    }
  }

  // Connecting thread: the TCP connection is cut unless it ended within the grace. A closing
  // handshake waits behind the write in progress, which a relay that stopped reading holds
  // for ever.
  void CutAfterGrace() {
    if (cut_) return;
    grace_.expires_after(kCloseGrace);
    grace_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
      if (!ec) self->Cut();
    });
  }

  // Any thread: adds a frame to the send queue; false when the connection takes no more.
  bool Queue(Outgoing item) {
    std::lock_guard lock(client_.mu_);
    return QueueLocked(std::move(item));
  }
  bool QueueLocked(Outgoing item) {  // with client_.mu_
    if (!open_ && !item.close) return false;
    out_.push_back(std::move(item));
    asio::post(io_, [self = shared_from_this()] { self->StartWriter(); });
    return true;
  }

  // Connecting thread, after the context stopped: nothing more is sent; waiting senders are
  // told, the one whose frame was being written too (the stopped context never runs the
  // completion of that write).
  void Finish() {
    std::deque<Outgoing> left;
    {
      std::lock_guard lock(client_.mu_);
      open_ = false;
      left.swap(out_);
    }
    if (in_flight_) in_flight_->Complete(false);
    in_flight_.reset();
    for (Outgoing& item : left) {
      if (item.wait) item.wait->Complete(false);
    }
  }

  bool open() const { return open_; }  // with client_.mu_
  bool Stopping() const { return stopping_; }
  asio::io_context& io() { return io_; }

  // ---- the VNC relay (connecting thread) ----
  void VncConnect(uint16_t port) {
    VncClose();
    tcp::socket socket(io_);
    boost::system::error_code ec;
    socket.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), ec);
    if (ec) return;  // nothing listens: the relay stays closed until the next connect
    vnc_.emplace(std::move(socket));
    client_.vnc_->open.store(true);
    StartVncRead();
  }
  void VncWrite(const std::string& bytes) {
    if (!vnc_) return;
    boost::system::error_code ec;
    asio::write(*vnc_, asio::buffer(bytes), ec);
    if (ec) VncClose();
  }
  void VncClose() {
    if (vnc_) {
      boost::system::error_code ec;
      vnc_->close(ec);
      vnc_.reset();
    }
    ++vnc_generation_;  // a read still pending on the closed socket is forgotten
    vnc_reading_ = false;
    client_.vnc_->open.store(false);
  }

 private:
  bool Failed(beast::error_code ec) const { return ec || stopping_; }

  void OnResolved(beast::error_code ec, tcp::resolver::results_type results) {
    if (Failed(ec)) return End();
    auto& tcp_layer = beast::get_lowest_layer(ws_);
    tcp_layer.expires_after(kConnectTimeout);
    tcp_layer.async_connect(
        results, [self = shared_from_this()](beast::error_code ec,
                                             const tcp::resolver::results_type::endpoint_type&) {
          self->OnConnected(ec);
        });
  }

  void OnConnected(beast::error_code ec) {
    if (Failed(ec)) return End();
    // No delay, and keep-alive probes after 5 s idle every 5 s: a relay that vanished without
    // a word is noticed in about a minute, not after the system's two hours.
    TuneConnectedSocket(beast::get_lowest_layer(ws_).socket().native_handle());
    SSL* ssl = ws_.next_layer().native_handle();
    if (!SSL_set_tlsext_host_name(ssl, url_.host.c_str()) ||
        !SSL_set1_host(ssl, url_.host.c_str())) {
      return End();
    }
    ws_.next_layer().async_handshake(
        ssl::stream_base::client,
        [self = shared_from_this()](beast::error_code ec) { self->OnTlsReady(ec); });
  }

  void OnTlsReady(beast::error_code ec) {
    if (Failed(ec)) {
      if (ec) WriteLog(0, "Wss TLS handshake failed: %s", ec.message().c_str());
      return End();
    }
    beast::get_lowest_layer(ws_).expires_never();
    websocket::stream_base::timeout timeouts =
        websocket::stream_base::timeout::suggested(beast::role_type::client);
    timeouts.handshake_timeout = kConnectTimeout;
    timeouts.keep_alive_pings = false;
    timeouts.idle_timeout = websocket::stream_base::none();
    ws_.set_option(timeouts);
    std::string origin = "https://" + url_.host;
    ws_.set_option(websocket::stream_base::decorator([origin](websocket::request_type& request) {
      request.set(beast::http::field::user_agent, kWssUserAgent);
      request.set(beast::http::field::origin, origin);
    }));
    ws_.auto_fragment(false);
    ws_.read_message_max(kWssMaxMessage);
    ws_.text(true);
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::ping) client_.last_receive_.store(NowSeconds());
      if (kind == websocket::frame_type::close) CutAfterGrace();
    });
    WriteLog(0, "SSL WebSocket Upgrade");
    ws_.async_handshake(
        upgrade_answer_, url_.host + ":443", url_.path,
        [self = shared_from_this()](beast::error_code ec) { self->OnUpgraded(ec); });
  }

  void OnUpgraded(beast::error_code ec) {
    if (Failed(ec)) {
      // The answer was not 101 with the accept key of our request (or the read failed).
      if (ec) {
        WriteLog(0, "Wss upgrade refused: %d %s", upgrade_answer_.result_int(),
                 ec.message().c_str());
      }
      return End();
    }
    client_.upgraded_.store(true);
    {
      std::lock_guard lock(client_.mu_);
      open_ = true;
    }
    WriteLog(0, "SSL WebSocket connect succeed");
    Queue(Outgoing{std::move(login_), nullptr, false});
    client_.last_receive_.store(NowSeconds());
    ArmWatchdog();
    StartVncRead();
    ReadNext();
  }

  void ReadNext() {
    buffer_.clear();
    ws_.async_read(buffer_,
                   [self = shared_from_this()](beast::error_code ec, size_t) { self->OnRead(ec); });
  }

  void OnRead(beast::error_code ec) {
    if (ec) {
      if (ec.category() == websocket::make_error_code(websocket::error::closed).category() &&
          ec != websocket::error::closed) {
        std::fputs("ERROR: Got unexpected WebSocket message.\n", stderr);
      }
      return End();
    }
    if (buffer_.size() == 0) {
      client_.last_receive_.store(NowSeconds());
      return ReadNext();
    }
    std::string payload = beast::buffers_to_string(buffer_.data());
    const bool keep = client_.HandleMessage(*this, payload);
    // The idle clock starts when the frame has been handled: a command that ran longer than
    // the ping timeout must not count as silence from the relay.
    client_.last_receive_.store(NowSeconds());
    if (!keep || stopping_) return End();
    // The handler's answers go out before the next frame is read, so a frame that ends the
    // connection cannot overtake them.
    after_drain_ = [this] { ReadNext(); };
    StartWriter();
  }

  // The end of the connection: a close frame if it is still open, then the socket cut, the
  // relay socket handed back and the context stopped (what is still pending is dropped).
  void End() {
    if (ending_) return;
    ending_ = true;
    Stop();
    if (cut_) return Finalize();
    finished_.expires_after(kCloseGrace * 2);
    finished_.async_wait(
        [self = shared_from_this()](boost::system::error_code) { self->Finalize(); });
  }

  void Finalize() {
    if (finalized_) return;
    finalized_ = true;
    Cut();
    ReleaseVnc();
    io_.stop();
  }

  // Connecting thread: the TCP connection is closed; pending operations end.
  void Cut() {
    if (cut_) return;
    cut_ = true;
    resolver_.cancel();
    grace_.cancel();
    finished_.cancel();
    boost::system::error_code ec;
    beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(ws_).close();
  }

  void StartWriter() {
    if (writing_) return;
    Outgoing item;
    bool found = false;
    {
      std::lock_guard lock(client_.mu_);
      if (!out_.empty()) {
        item = std::move(out_.front());
        out_.pop_front();
        found = true;
      }
    }
    if (!found) {
      if (after_drain_) {
        auto next = std::move(after_drain_);
        after_drain_ = nullptr;
        if (!ending_) next();
      }
      return;
    }
    writing_ = true;
    if (item.close) {
      if (ws_.is_open() && !cut_) {
        ws_.async_close(websocket::close_code::normal,
                        [self = shared_from_this()](beast::error_code) {
                          self->Cut();
                          self->WriteDone();
                        });
      } else {
        Cut();
        WriteDone();
      }
      return;
    }
    if (!ws_.is_open() || cut_) {
      if (item.wait) item.wait->Complete(false);
      return WriteDone();
    }
    auto text = std::make_shared<std::string>(std::move(item.text));
    in_flight_ = item.wait;
    ws_.async_write(asio::buffer(*text), [self = shared_from_this(), text, wait = item.wait](
                                             beast::error_code ec, size_t) {
      if (wait) wait->Complete(!ec);
      self->in_flight_.reset();
      if (ec) self->Stop();
      self->WriteDone();
    });
  }

  void WriteDone() {
    writing_ = false;
    StartWriter();
  }

  void ArmWatchdog() {
    watchdog_.expires_after(std::chrono::seconds(1));
    watchdog_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
      if (ec || self->stopping_) return;
      if (self->client_.closing_.load() ||
          self->client_.last_receive_.load() + self->ping_timeout_ < NowSeconds()) {
        self->Stop();
        return;
      }
      self->ArmWatchdog();
    });
  }

  void AdoptVnc() {
    VncRelay& relay = *client_.vnc_;
    if (relay.fd < 0) return;
    vnc_.emplace(io_);
    boost::system::error_code ec;
    vnc_->assign(tcp::v4(), relay.fd, ec);
    relay.fd = -1;
    if (ec) VncClose();
  }

  // Hands the relay socket back to the client, still open, for the next session.
  void ReleaseVnc() {
    if (!vnc_) return;
    boost::system::error_code ec;
    client_.vnc_->fd = vnc_->release(ec);
    if (ec) client_.vnc_->CloseFd();
    vnc_.reset();
  }

  void StartVncRead() {
    bool open;
    {
      std::lock_guard lock(client_.mu_);
      open = open_;
    }
    if (!open || !vnc_ || vnc_reading_ || stopping_) return;
    if (!vnc_buffer_) vnc_buffer_ = std::make_unique<std::vector<char>>(kWssMaxMessage);
    vnc_reading_ = true;
    ReadVnc();
  }

  void ReadVnc() {
    vnc_->async_read_some(
        asio::buffer(*vnc_buffer_),
        [self = shared_from_this(), generation = vnc_generation_](
            boost::system::error_code ec, size_t n) { self->OnVncRead(generation, ec, n); });
  }

  void OnVncRead(uint64_t generation, boost::system::error_code ec, size_t n) {
    if (generation != vnc_generation_) return;  // that socket was closed meanwhile
    if (ec == asio::error::operation_aborted || stopping_) {
      vnc_reading_ = false;  // the channel ends; the relay stays for the next one
      return;
    }
    if (ec || n == 0 || !client_.VncAllowed()) {
      VncClose();
      return;
    }
    Queue(Outgoing{WssVncRelayText(Base64Encode(std::string_view(vnc_buffer_->data(), n))), nullptr,
                   false});
    ReadVnc();
  }

  CWssClient& client_;
  asio::io_context& io_;
  Stream ws_;
  tcp::resolver resolver_;
  asio::steady_timer watchdog_;
  asio::steady_timer grace_;
  asio::steady_timer finished_;
  WssUrl url_;
  std::string login_;
  websocket::response_type upgrade_answer_;
  beast::flat_buffer buffer_;
  std::function<void()> after_drain_;    // what follows once the send queue is empty
  std::shared_ptr<SendWait> in_flight_;  // the sender of the frame being written, if it waits
  std::optional<tcp::socket> vnc_;       // the VNC relay while this session runs
  std::unique_ptr<std::vector<char>> vnc_buffer_;
  uint64_t vnc_generation_ = 0;
  int ping_timeout_ = kDefaultPingTimeout;
  // The connecting thread's own state.
  bool stopping_ = false;
  bool ending_ = false;
  bool finalized_ = false;
  bool cut_ = false;
  bool writing_ = false;
  bool vnc_reading_ = false;
  bool open_ = false;         // guarded by client_.mu_: upgraded and taking frames
  std::deque<Outgoing> out_;  // guarded by client_.mu_
};

// ---- CWssClient ----

CWssClient::CWssClient() : vnc_(std::make_unique<VncRelay>()) { last_receive_.store(NowSeconds()); }

CWssClient::~CWssClient() {
  Close(false);
  vnc_->CloseFd();
}

void CWssClient::Configure(const std::string& url, int ovela_id, int t, const std::string& sid,
                           IWssClientHandler* handler, int ping_interval, int ping_timeout) {
  std::lock_guard lock(mu_);
  url_ = url;
  ovela_id_ = ovela_id;
  t_ = t;
  sid_ = sid;
  ping_interval_ = ping_interval;
  ping_timeout_ = ping_timeout < 1 ? kDefaultPingTimeout : ping_timeout;
  handler_.store(handler);
}

void CWssClient::SetVncPolicy(std::function<bool()> allowed, uint16_t port) {
  std::lock_guard lock(mu_);
  vnc_allowed_ = std::move(allowed);
  vnc_port_ = port;
}

bool CWssClient::VncAllowed() {
  std::function<bool()> allowed;
  {
    std::lock_guard lock(mu_);
    allowed = vnc_allowed_;
  }
  return allowed && allowed();
}

bool CWssClient::IsConnected() const {
  std::lock_guard lock(mu_);
  return session_ != nullptr && session_->open() && !closing_.load();
}

bool CWssClient::VncRelayOpen() const { return vnc_->open.load(); }

int CWssClient::Connect() {
  std::string url, login;
  int ping_timeout;
  {
    std::lock_guard lock(mu_);
    if (session_ != nullptr) {
      WriteLog(0, "wss is already in connecting");
      return 1;
    }
    url = url_;
    login = WssLoginText(ovela_id_, t_, sid_);
    ping_timeout = ping_timeout_;
  }
  closing_.store(false);
  logged_in_.store(false);
  upgraded_.store(false);

  std::optional<WssUrl> parts = SplitUrl(url);
  ssl::context tls(ssl::context::tls_client);
  if (parts) {
    SSL_CTX_set_min_proto_version(tls.native_handle(), TLS1_2_VERSION);
    boost::system::error_code ec;
    tls.set_default_verify_paths(ec);
    std::string ca_file = CloudCaFile();
    if (!ca_file.empty()) AddCaFile(tls.native_handle(), ca_file);
    tls.set_verify_mode(ssl::verify_peer);

    asio::io_context io;
    auto session = std::make_shared<Session>(*this, io, tls);
    {
      std::lock_guard lock(mu_);
      session_ = session;
    }
    asio::post(io, [session, url = *parts, login, ping_timeout]() mutable {
      session->Start(std::move(url), std::move(login), ping_timeout);
    });
    io.run();
    session->Finish();
    // Close(true) on the ended connection, decided while the session is still current: a Close
    // from another thread (the server's shutdown) holds the closing flag until then, and its
    // form (with or without notification) stands.
    if (!closing_.exchange(true)) {
      IWssClientHandler* handler = handler_.load();
      if (handler) handler->OnDisconnected();
      logged_in_.store(false);
      closing_.store(false);
    }
    {
      std::lock_guard lock(mu_);
      session_.reset();
      ++generation_;
    }
    session.reset();
    session_ended_.notify_all();
    return upgraded_.load() ? 1 : 0;
  }
  Close(true);
  return 0;
}

void CWssClient::Close(bool notify) {
  if (closing_.exchange(true)) return;
  bool wait_for_end = false;
  uint64_t generation = 0;
  {
    // Posting under the lock: the session's context lives while it is the current session.
    // No reference to the session is kept past the lock, so it never outlives its context.
    std::lock_guard lock(mu_);
    if (session_) {
      wait_for_end = !session_->io().get_executor().running_in_this_thread();
      session_->RequestStop();
      generation = generation_;
    }
  }
  IWssClientHandler* handler = handler_.load();
  if (notify && handler) handler->OnDisconnected();
  logged_in_.store(false);
  if (wait_for_end) {
    // The connection's thread frees its TLS objects itself once its I/O has stopped.
    std::unique_lock lock(mu_);
    session_ended_.wait_for(lock, kExternalCloseWait, [&] { return generation_ != generation; });
  }
  closing_.store(false);
}

int CWssClient::SendText(const std::string& utf8) {
  std::shared_ptr<SendWait> wait;
  {
    // Under the lock the current session's context is alive.
    std::lock_guard lock(mu_);
    if (!session_ || closing_.load()) return 0;
    const bool own_thread = session_->io().get_executor().running_in_this_thread();
    // The connecting thread (a handler answering) cannot wait for its own writer: queued in
    // order is all it gets.
    if (!own_thread) wait = std::make_shared<SendWait>();
    if (!session_->QueueLocked(Outgoing{utf8, wait, false})) return 0;
    if (own_thread) return 1;
  }
  std::unique_lock lock(wait->mu);
  // Finish() completes every queued frame when the connection ends, so this wait ends too.
  wait->cv.wait(lock, [&] { return wait->done; });
  return wait->ok ? 1 : 0;
}

int CWssClient::SendJson(const Json::Value& value) { return SendText(CompactJson(value) + "\n"); }

int CWssClient::SendWssRequest(const std::string& action, const std::string& target,
                               const Json::Value& data) {
  return SendText(WssRequestText(action, target, data));
}

int CWssClient::SendWssResponse(const std::string& action, const std::string& target, bool ok,
                                const Json::Value& data) {
  return SendText(WssResponseText(action, target, ok, data));
}

bool CWssClient::HandleMessage(Session& session, std::string_view payload) {
  std::optional<Json::Value> parsed = ParseJsonMessage(payload);
  if (!parsed) return false;
  const Json::Value& message = *parsed;
  IWssClientHandler* handler = handler_.load();
  std::string action = TextOf(message, "action");
  const Json::Value null_value;
  const Json::Value& data = message.isObject() ? message["data"] : null_value;

  if (action != "login") {
    if (action == "send_to_vnc" && TextOf(message, "type") == "request" && data.isObject() &&
        data.isMember("vnc_data")) {
      HandleVnc(session, data);
      return true;
    }
    if (action != "kick_out") {
      if (handler) handler->OnMessage(message);
      if (action == "novnc_stop") session.VncClose();
      return true;
    }
    logged_in_.store(false);
    if (IntOf(message, "version", 0) < 2) {
      if (handler) handler->OnLoginFailed(kWssProtocolTooOld);
      return false;
    }
    if (handler) {
      handler->OnLoginFailed(TextOf(data, "message"));
      handler->OnMessage(message);
    }
    return false;
  }

  if (IntOf(message, "version", 0) < 2) {
    logged_in_.store(false);
    if (handler) handler->OnLoginFailed(kWssProtocolTooOld);
    return false;
  }
  std::string status = message.isMember("status") ? TextOf(message, "status") : "error";
  if (status == "success") {
    logged_in_.store(true);
    if (handler) {
      handler->OnLoginSucceed();
      handler->OnMessage(message);
    }
    return true;
  }
  logged_in_.store(false);
  if (handler) {
    handler->OnLoginFailed(TextOf(data, "message"));
    handler->OnMessage(message);
  }
  return false;
}

void CWssClient::HandleVnc(Session& session, const Json::Value& data) {
  if (!VncAllowed()) {
    WriteLog(0, "VNC relay refused: remote desktop is disabled");
    session.VncClose();
    return;
  }
  if (data["connect"].isBool() && data["connect"].asBool()) {
    uint16_t port;
    {
      std::lock_guard lock(mu_);
      port = vnc_port_;
    }
    session.VncConnect(port);
    return;
  }
  if (!data["vnc_data"].isString()) return;
  std::optional<std::string> bytes = Base64Decode(data["vnc_data"].asString());
  if (bytes && !bytes->empty()) session.VncWrite(*bytes);
}

}  // namespace corvane
