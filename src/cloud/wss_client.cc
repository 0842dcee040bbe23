/*
 * Keeps one WebSocket connection to the cloud relay, whose settings are stored under mu_ by
 * Configure and read once at the start of Connect. Connect builds a TLS context and a Session on a
 * local io_context, publishes the Session in session_ while it runs, and blocks in io.run() until
 * it ends. Other threads reach the Session only under mu_: SendText queues frames there and waits
 * on a SendWait, and Close requests a stop and waits for generation_ to change. The closing_ flag
 * makes Close and Connect's own ending agree on a single OnDisconnected. HandleMessage handles
 * login, kick_out and the VNC relay messages and passes every other message to the handler.
 */
#include "cloud/wss_client.h"

#include <openssl/ssl.h>

#include <boost/asio/post.hpp>
#include <chrono>
#include <utility>

#include "cloud/ca_file.h"
#include "cloud/cloud_settings.h"
#include "cloud/wss_session.h"
#include "cloud/wss_vnc_relay.h"
#include "host/log.h"
#include "host/text_utils.h"

namespace corvane {
namespace {

constexpr auto kExternalCloseWait = std::chrono::seconds(10);

}  // namespace

// ---- CWssClient ----

CWssClient::CWssClient() : vnc_(std::make_unique<CWssVncRelay>()) {
  last_receive_.store(WssNowSeconds());
}

// Ends any running connection without calling OnDisconnected; from another thread this waits up to
// kExternalCloseWait for the I/O to stop.
CWssClient::~CWssClient() { Close(false); }

void CWssClient::Configure(const std::string& url, int ovela_id, int t, const std::string& sid,
                           IWssClientHandler* handler, int ping_interval, int ping_timeout) {
  std::lock_guard lock(mu_);
  url_ = url;
  ovela_id_ = ovela_id;
  t_ = t;
  sid_ = sid;
  ping_interval_ = ping_interval;
  // A timeout below 1 second takes the default; for example 0 or -5 both become
  // kWssDefaultPingTimeout.
  ping_timeout_ = ping_timeout < 1 ? kWssDefaultPingTimeout : ping_timeout;
  handler_.store(handler);
}

void CWssClient::SetVncPolicy(std::function<bool()> allowed, uint16_t port) {
  std::lock_guard lock(mu_);
  vnc_allowed_ = std::move(allowed);
  vnc_port_ = port;
}

// The policy is copied under the lock and called outside it, so a policy that calls back into the
// client, for instance IsConnected, does not block on mu_.
bool CWssClient::VncAllowed() {
  std::function<bool()> allowed;
  {
    std::lock_guard lock(mu_);
    allowed = vnc_allowed_;
  }
  // An unset policy refuses, which is the "never" default.
  return allowed && allowed();
}

bool CWssClient::IsConnected() const {
  std::lock_guard lock(mu_);
  return session_ != nullptr && session_->open() && !closing_.load();
}

bool CWssClient::VncRelayOpen() const { return vnc_->IsOpen(); }

int CWssClient::Connect() {
  std::string url, login;
  int ping_timeout;
  {
    std::lock_guard lock(mu_);
    // A second Connect while a session is current does nothing and reports 1, because the running
    // connection continues.
    if (session_ != nullptr) {
      WriteLog(0, "wss is already in connecting");
      return 1;
    }
    url = url_;
    login = WssLoginText(ovela_id_, t_, sid_);
    ping_timeout = ping_timeout_;
  }
  // The flags are cleared before each attempt, so the state of an earlier connection does not
  // carry over.
  closing_.store(false);
  logged_in_.store(false);
  upgraded_.store(false);

  std::optional<WssUrl> parts = SplitWssUrl(url);
  ssl::context tls(ssl::context::tls_client);
  if (parts) {
    SSL_CTX_set_min_proto_version(tls.native_handle(), TLS1_2_VERSION);
    boost::system::error_code ec;
    // A failure to load the default paths is ignored here; the configured CA file can still make
    // the chain verifiable.
    tls.set_default_verify_paths(ec);
    std::string ca_file = CloudCaFile();
    if (!ca_file.empty()) AddCaFileToStore(SSL_CTX_get_cert_store(tls.native_handle()), ca_file);
    tls.set_verify_mode(ssl::verify_peer);

    // The io_context lives only inside this call, which is why other threads may touch the session
    // only while it is current under mu_.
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
      // Changing generation_ is what releases a Close that is waiting in another thread; the
      // notify comes after the lock is released.
      ++generation_;
    }
    session.reset();
    session_ended_.notify_all();
    // The result reflects whether an upgrade happened, not how the connection ended, so an
    // upgraded connection that later dropped still gives 1.
    return upgraded_.load() ? 1 : 0;
  }
  // A URL that cannot be split never connects, but it still ends with OnDisconnected, as every
  // failed attempt does.
  Close(true);
  return 0;
}

void CWssClient::Close(bool notify) {
  // A Close that comes while another close or Connect's ending holds the flag returns at once
  // without notifying.
  if (closing_.exchange(true)) return;
  bool wait_for_end = false;
  uint64_t generation = 0;
  {
    // Posting under the lock: the session's context lives while it is the current session.
    // No reference to the session is kept past the lock, so it never outlives its context.
    std::lock_guard lock(mu_);
    if (session_) {
      // Called from the connection's own thread, for example by a handler, it must not wait,
      // because the loop that has to end is the one running this call.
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
    // The wait ends either when the session ends or after 10 s, whichever comes first.
    session_ended_.wait_for(lock, kExternalCloseWait, [&] { return generation_ != generation; });
  }
  closing_.store(false);
}

int CWssClient::SendText(const std::string& utf8) {
  std::shared_ptr<SendWait> wait;
  {
    // Under the lock the current session's context is alive.
    std::lock_guard lock(mu_);
    // A send during a close is refused at once instead of queueing behind a stopping connection.
    if (!session_ || closing_.load()) return 0;
    const bool own_thread = session_->io().get_executor().running_in_this_thread();
    // The connecting thread (a handler answering) cannot wait for its own writer: queued in
    // order is all it gets.
    if (!own_thread) wait = std::make_shared<SendWait>();
    // A refused queue gives 0 at once, before any wait is set up, so the caller never blocks for a
    // frame that was not queued.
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
  // A payload that is not JSON ends the connection.
  std::optional<Json::Value> parsed = ParseJsonMessage(payload);
  if (!parsed) return false;
  const Json::Value& message = *parsed;
  IWssClientHandler* handler = handler_.load();
  std::string action = WssTextOf(message, "action");
  const Json::Value null_value;
  // A message that is not an object gets a null data value, so the lookups below read nothing from
  // it.
  const Json::Value& data = message.isObject() ? message["data"] : null_value;

  if (action != "login") {
    if (action == "send_to_vnc" && WssTextOf(message, "type") == "request" && data.isObject() &&
        data.isMember("vnc_data")) {
      HandleVnc(session, data);
      return true;
    }
    if (action != "kick_out") {
      if (handler) handler->OnMessage(message);
      // The handler sees novnc_stop before the relay socket is closed.
      if (action == "novnc_stop") session.VncClose();
      return true;
    }
    logged_in_.store(false);
    // Protocol versions below 2 are refused with the fixed text and without passing the message
    // on.
    if (WssIntOf(message, "version", 0) < 2) {
      if (handler) handler->OnLoginFailed(kWssProtocolTooOld);
      return false;
    }
    if (handler) {
      handler->OnLoginFailed(WssTextOf(data, "message"));
      handler->OnMessage(message);
    }
    return false;
  }

  if (WssIntOf(message, "version", 0) < 2) {
    logged_in_.store(false);
    if (handler) handler->OnLoginFailed(kWssProtocolTooOld);
    return false;
  }
  // A login answer without a status counts as "error", so it is refused.
  std::string status = message.isMember("status") ? WssTextOf(message, "status") : "error";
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
    handler->OnLoginFailed(WssTextOf(data, "message"));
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
  // Only a boolean true for connect opens the socket; any other value is treated as relay data.
  if (data["connect"].isBool() && data["connect"].asBool()) {
    uint16_t port;
    {
      std::lock_guard lock(mu_);
      // The port is read under the lock so a concurrent SetVncPolicy cannot tear the value.
      port = vnc_port_;
    }
    session.VncConnect(port);
    return;
  }
  if (!data["vnc_data"].isString()) return;
  std::optional<std::string> bytes = Base64Decode(data["vnc_data"].asString());
  // Data that fails to decode, or decodes to nothing, is dropped without closing the relay.
  if (bytes && !bytes->empty()) session.VncWrite(*bytes);
}

}  // namespace corvane
