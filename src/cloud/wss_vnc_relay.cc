/*
 * Keeps a loopback TCP connection to a local VNC port, alive across channel sessions. Release
 * takes the raw descriptor out of its socket and parks it. Adopt rebuilds the socket on the next
 * session's context from that descriptor. Connect and Write block on the calling thread. Reads
 * form an asynchronous loop of one async_read_some at a time, and each chunk goes to the adopted
 * handler. generation_ goes up on every Close and Release, so completions of a read started on an
 * earlier socket are ignored.
 */
#include "cloud/wss_vnc_relay.h"

#include <unistd.h>

#include <boost/asio/write.hpp>
#include <utility>

#include "cloud/wss_messages.h"

namespace corvane {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

CWssVncRelay::~CWssVncRelay() {
  // A descriptor parked by Release and never adopted is closed here.
  if (parked_fd_ >= 0) ::close(parked_fd_);
}

void CWssVncRelay::Adopt(asio::io_context& io, BytesHandler on_bytes,
                         std::function<bool()> allowed) {
  io_ = &io;
  on_bytes_ = std::move(on_bytes);
  allowed_ = std::move(allowed);
  reading_ = false;
  stopped_ = false;
  if (parked_fd_ < 0) return;
  socket_.emplace(io);
  boost::system::error_code ec;
  // Adopted as IPv4, matching the loopback v4 address that Connect uses. If the assign fails,
  // Close drops the descriptor.
  socket_->assign(tcp::v4(), parked_fd_, ec);
  parked_fd_ = -1;
  if (ec) Close();
}

void CWssVncRelay::Release() {
  if (socket_) {
    boost::system::error_code ec;
    // release hands back the descriptor without closing it. If release fails, the descriptor is
    // closed and the relay counts as not open.
    parked_fd_ = socket_->release(ec);
    if (ec) {
      if (parked_fd_ >= 0) ::close(parked_fd_);
      parked_fd_ = -1;
      open_.store(false);
    }
    socket_.reset();
  }
  ++generation_;
  reading_ = false;
  // Without a context, Connect refuses until the next Adopt.
  io_ = nullptr;
  on_bytes_ = nullptr;
  allowed_ = nullptr;
}

bool CWssVncRelay::Connect(uint16_t port) {
  // Any previous connection, or a parked descriptor, is closed first, so the relay holds at most
  // one connection.
  Close();
  if (io_ == nullptr) return false;
  tcp::socket socket(*io_);
  boost::system::error_code ec;
  socket.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), ec);
  if (ec) return false;
  socket_.emplace(std::move(socket));
  open_.store(true);
  return true;
}

void CWssVncRelay::Write(const std::string& bytes) {
  if (!socket_) return;
  boost::system::error_code ec;
  // Blocks until every byte is written. On any error the relay is closed, and the bytes are lost.
  asio::write(*socket_, asio::buffer(bytes), ec);
  if (ec) Close();
}

void CWssVncRelay::Close() {
  if (socket_) {
    boost::system::error_code ec;
    socket_->close(ec);
    socket_.reset();
  }
  if (parked_fd_ >= 0) ::close(parked_fd_);
  parked_fd_ = -1;
  ++generation_;
  reading_ = false;
  open_.store(false);
}

void CWssVncRelay::StartRead(std::shared_ptr<void> keep_alive) {
  if (!socket_ || reading_ || stopped_) return;
  // The buffer is allocated once, at kWssMaxMessage bytes, so each read hands on at most 1 MiB.
  if (!buffer_) buffer_ = std::make_unique<std::vector<char>>(kWssMaxMessage);
  reading_ = true;
  ReadNext(std::move(keep_alive));
}

void CWssVncRelay::StopReading() {
  // The pending read is cancelled but the socket stays open. Its completion sees operation_aborted
  // or stopped_ and clears reading_.
  stopped_ = true;
  if (socket_ && reading_) {
    boost::system::error_code ec;
    socket_->cancel(ec);
  }
}

void CWssVncRelay::ReadNext(std::shared_ptr<void> keep_alive) {
  socket_->async_read_some(asio::buffer(*buffer_),
                           [this, generation = generation_, keep_alive = std::move(keep_alive)](
                               boost::system::error_code ec, size_t n) mutable {
                             OnRead(generation, ec, n, std::move(keep_alive));
                           });
}

void CWssVncRelay::OnRead(uint64_t generation, const boost::system::error_code& ec, size_t n,
                          std::shared_ptr<void> keep_alive) {
  if (generation != generation_) return;  // that socket was closed meanwhile
  if (ec == asio::error::operation_aborted || stopped_) {
    reading_ = false;  // the channel ends; the relay stays for the next one
    return;
  }
  // End of stream (n 0), a read error, or the channel not allowing VNC closes the local
  // connection.
  if (ec || n == 0 || !allowed_ || !allowed_()) {
    Close();
    return;
  }
  on_bytes_(std::string_view(buffer_->data(), n));
  ReadNext(std::move(keep_alive));
}

}  // namespace corvane
